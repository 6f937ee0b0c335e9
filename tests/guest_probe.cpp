// The judge inside the virtual machines of the i386 stages (scripts/vm_stage.sh,
// scripts/busybox_stage.sh).
// The guest's own systemd, journald and shell have a 32-bit time_t and do not
// survive 2038; this program is built with a 64-bit one, so that past 2038 it
// still reads the clocks, the test server's log and the RTC, and says what the
// daemon did. Each check prints one line on standard output,
// "kelvo-stage: ok ID: ..." or "kelvo-stage: FAILED ID: ...", the stages' one
// check-line protocol.
//
//   guest_probe [--log FILE] [--pid-file FILE] COMMAND...
//     record FILE              the clock's offset from CLOCK_MONOTONIC, for a later
//                              exchange --before FILE
//     set-clock UNIX_SECONDS   sets the guest's clock
//     kernel ID                the kernel counts the clock synchronised
//     rtc ID                   rtc0 follows the clock within two seconds
//     exchange ID EXPECTED_STEP_S [--signal] [--before FILE] [--moment UNIX]
//                              waits for the next reply in the server's log
//                              (SIGUSR1 to the daemon first with --signal) and
//                              checks the step it brought; with --moment, that
//                              the clock crossed UNIX there (a step) or stays
//                              past it (none)
//     say TEXT...              prints TEXT
//     system                   says whether PID 1 and journald still run
//     run PLAN                 each line of PLAN as a command; goes on past a failure
//     poweroff                 syncs and powers the guest off, without PID 1
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <optional>
#include <string>
#include <sys/reboot.h>
#include <sys/timex.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

static_assert(sizeof(time_t) == 8, "build with a 64-bit time_t (_TIME_BITS=64)");

namespace {

constexpr std::int64_t ns_per_s = 1000000000;
constexpr std::int64_t ns_per_us = 1000;
// The kernel marks the clock unsynchronised past this maximum error.
constexpr long max_synced_error_us = 16000000;
constexpr std::int64_t rtc_tolerance_s = 2;
constexpr int rtc_wait_s = 60;
constexpr int kernel_wait_s = 30;
// How far a step may fall short of the server's offset: the clock is set to
// the server's whole second, after the reply's way into the daemon.
constexpr std::int64_t step_shortfall_ns = 1500 * 1000000LL;
// The daemon's delay from the reply to the clock call, at most, under a loaded
// emulation; a step to the second before the server's still falls outside it.
constexpr std::int64_t apply_delay_ns = 900 * 1000000LL;
// How far the request's stamp may lie from the clock when the server took it.
constexpr std::int64_t stamp_tolerance_ns = 500 * 1000000LL;
// A clock untouched keeps its offset from CLOCK_MONOTONIC to within this.
constexpr std::int64_t no_step_tolerance_ns = 2 * 1000000LL;
// Time given to the daemon after the reply before the clock is read.
constexpr std::int64_t settle_ns = 1500 * 1000000LL;
// How long a step that is due is waited for after the reply, at most: a
// loaded host's emulation may run the daemon late.
constexpr std::int64_t step_wait_ns = 30 * ns_per_s;
constexpr int signalled_reply_wait_s = 60;
constexpr int scheduled_reply_wait_s = 120;
constexpr int boot_reply_wait_s = 300;

std::string log_path = "/var/log/stage-ntp-server.log";
std::string pid_path = "/run/kelvo-ntpdate/kelvo_ntpdate.pid";

std::int64_t read_ns(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * ns_per_s + now.tv_nsec;
}

// CLOCK_REALTIME minus CLOCK_MONOTONIC: a step moves it, nothing else does.
std::int64_t clock_offset_ns()
{
    const std::int64_t mono1 = read_ns(CLOCK_MONOTONIC);
    const std::int64_t real = read_ns(CLOCK_REALTIME);
    const std::int64_t mono2 = read_ns(CLOCK_MONOTONIC);
    return real - (mono1 + (mono2 - mono1) / 2);
}

std::string utc(std::int64_t unix_ns)
{
    const std::int64_t sec = unix_ns / ns_per_s - (unix_ns % ns_per_s < 0 ? 1 : 0);
    const time_t t = sec;
    tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    char out[96];
    std::snprintf(out, sizeof out, "%s.%03" PRId64 " UTC", text, (unix_ns - sec * ns_per_s) / 1000000);
    return out;
}

std::string seconds(std::int64_t ns)
{
    char out[48];
    std::snprintf(out, sizeof out, "%+.3f s", static_cast<double>(ns) / ns_per_s);
    return out;
}

bool report(bool ok, const std::string &id, const std::string &text)
{
    std::printf("kelvo-stage: %s %s: %s\n", ok ? "ok" : "FAILED", id.c_str(), text.c_str());
    std::fflush(stdout);
    return ok;
}

void sleep_ms(long ms)
{
    const timespec pause{ms / 1000, ms % 1000 * 1000000};
    nanosleep(&pause, nullptr);
}

std::optional<std::int64_t> read_number(const std::string &path)
{
    FILE *file = std::fopen(path.c_str(), "re");
    if (file == nullptr)
        return std::nullopt;
    long long value = 0;
    const bool got = std::fscanf(file, "%lld", &value) == 1;
    std::fclose(file);
    if (!got)
        return std::nullopt;
    return value;
}

struct server_request {
    std::int64_t mono_us = 0;
    std::int64_t client_unix_ns = 0;
};

struct server_reply {
    std::int64_t mono_us = 0;
    std::int64_t served_unix = 0;
    server_request request;
};

// The server's replies so far, each with the request it answered.
std::vector<server_reply> read_replies()
{
    std::vector<server_reply> replies;
    FILE *file = std::fopen(log_path.c_str(), "re");
    if (file == nullptr)
        return replies;
    char line[256];
    server_request last{};
    while (std::fgets(line, sizeof line, file) != nullptr) {
        // A line without its end is still being written: the next look reads it whole.
        if (std::strchr(line, '\n') == nullptr)
            break;
        char address[64];
        long long mono = 0;
        long long length = 0;
        long long sec = 0;
        long long usec = 0;
        if (std::sscanf(line, "request %63s %lld %lld %lld %lld", address, &mono, &length, &sec,
                        &usec) == 5) {
            last = {mono, sec * ns_per_s + usec * ns_per_us};
        } else if (std::sscanf(line, "reply %63s %lld %lld", address, &mono, &sec) == 3) {
            replies.push_back({mono, sec, last});
        }
    }
    std::fclose(file);
    return replies;
}

std::optional<server_reply> wait_reply(std::size_t index, int timeout_s)
{
    const std::int64_t end = read_ns(CLOCK_MONOTONIC) + std::int64_t{timeout_s} * ns_per_s;
    for (;;) {
        const std::vector<server_reply> replies = read_replies();
        if (replies.size() > index)
            return replies[index];
        if (read_ns(CLOCK_MONOTONIC) > end)
            return std::nullopt;
        sleep_ms(100);
    }
}

bool record(const std::string &path)
{
    FILE *file = std::fopen(path.c_str(), "we");
    if (file == nullptr)
        return report(false, "record", path + ": " + std::strerror(errno));
    std::fprintf(file, "%" PRId64 "\n", clock_offset_ns());
    return std::fclose(file) == 0;
}

bool set_clock(std::int64_t unix_s)
{
    const timespec to{static_cast<time_t>(unix_s), 0};
    if (clock_settime(CLOCK_REALTIME, &to) != 0)
        return report(false, "set-clock", std::string("clock_settime: ") + std::strerror(errno));
    return true;
}

bool kernel(const std::string &id)
{
    // The daemon tells the kernel just after its step: on a loaded host's
    // emulation that may come after the exchange's check has read the step.
    const std::int64_t end = read_ns(CLOCK_MONOTONIC) + std::int64_t{kernel_wait_s} * ns_per_s;
    timex tx{};
    int state = 0;
    for (;;) {
        tx = timex{};
        state = adjtimex(&tx);
        if (state < 0)
            return report(false, id, std::string("adjtimex: ") + std::strerror(errno));
        if (((tx.status & STA_UNSYNC) == 0 && tx.maxerror < max_synced_error_us) ||
            read_ns(CLOCK_MONOTONIC) > end)
            break;
        sleep_ms(100);
    }
    const bool unsync = (tx.status & STA_UNSYNC) != 0;
    char text[200];
    std::snprintf(text, sizeof text,
                  "the kernel counts the clock %s: STA_UNSYNC %s, maximum error %.6f s (under 16 s: %s), "
                  "estimated %.6f s, status 0x%x, state %d",
                  !unsync && tx.maxerror < max_synced_error_us ? "synchronised" : "unsynchronised",
                  unsync ? "set" : "clear", static_cast<double>(tx.maxerror) / 1e6,
                  tx.maxerror < max_synced_error_us ? "yes" : "no",
                  static_cast<double>(tx.esterror) / 1e6, static_cast<unsigned>(tx.status), state);
    return report(!unsync && tx.maxerror < max_synced_error_us, id, text);
}

bool rtc(const std::string &id)
{
    const std::int64_t start = read_ns(CLOCK_MONOTONIC);
    std::optional<std::int64_t> first_gap;
    for (;;) {
        const std::optional<std::int64_t> rtc_s = read_number("/sys/class/rtc/rtc0/since_epoch");
        const std::int64_t now = read_ns(CLOCK_REALTIME);
        if (!rtc_s)
            return report(false, id, "no /sys/class/rtc/rtc0/since_epoch");
        const std::int64_t gap_ns = *rtc_s * ns_per_s - now;
        if (!first_gap)
            first_gap = gap_ns;
        const std::int64_t waited = read_ns(CLOCK_MONOTONIC) - start;
        if (std::llabs(gap_ns) <= rtc_tolerance_s * ns_per_s)
            return report(true, id,
                          "rtc0 follows the clock: it reads " + utc(*rtc_s * ns_per_s) + ", the clock " +
                              utc(now) + ", " + seconds(gap_ns) + " apart (" + seconds(*first_gap) +
                              " at the first look, " + seconds(waited).substr(1) + " earlier)");
        if (waited > std::int64_t{rtc_wait_s} * ns_per_s)
            return report(false, id,
                          "rtc0 reads " + utc(*rtc_s * ns_per_s) + ", the clock " + utc(now) + " (" +
                              seconds(gap_ns) + " after " + std::to_string(rtc_wait_s) + " s)");
        sleep_ms(250);
    }
}

struct exchange_check {
    std::string id;
    std::int64_t expected_step_s = 0;
    bool signal = false;
    std::optional<std::string> before_file;
    std::optional<std::int64_t> moment_unix;
};

bool exchange(const exchange_check &c)
{
    std::size_t index = 0;
    std::int64_t before = 0;
    if (c.before_file) {
        // The boot's first exchange, measured from what was recorded before it.
        const std::optional<std::int64_t> recorded = read_number(*c.before_file);
        if (!recorded)
            return report(false, c.id, "nothing recorded in " + *c.before_file);
        before = *recorded;
    } else {
        index = read_replies().size();
        before = clock_offset_ns();
    }
    if (c.signal) {
        const std::optional<std::int64_t> pid = read_number(pid_path);
        if (!pid || *pid <= 1 || kill(static_cast<pid_t>(*pid), SIGUSR1) != 0)
            return report(false, c.id, "cannot signal the daemon named in " + pid_path);
    }
    const int wait_s = c.before_file ? boot_reply_wait_s
                       : c.signal    ? signalled_reply_wait_s
                                     : scheduled_reply_wait_s;
    const std::optional<server_reply> reply = wait_reply(index, wait_s);
    if (!reply)
        return report(false, c.id,
                      "no reply #" + std::to_string(index + 1) + " in " + std::to_string(wait_s) + " s");
    const std::int64_t reply_mono = reply->mono_us * ns_per_us;
    while (read_ns(CLOCK_MONOTONIC) < reply_mono + settle_ns)
        sleep_ms(100);
    if (c.expected_step_s != 0) {
        while (std::llabs(clock_offset_ns() - before) <= no_step_tolerance_ns &&
               read_ns(CLOCK_MONOTONIC) < reply_mono + step_wait_ns)
            sleep_ms(100);
    }
    const std::int64_t after = clock_offset_ns();
    const std::int64_t step = after - before;
    const std::int64_t served = reply->served_unix * ns_per_s;
    // What the guest's clock read at these moments, before and after the step.
    const std::int64_t clock_at_request = before + reply->request.mono_us * ns_per_us;
    const std::int64_t clock_at_reply = after + reply_mono;
    const std::int64_t stamp_error = reply->request.client_unix_ns - clock_at_request;

    std::vector<std::string> faults;
    if (std::llabs(stamp_error) > stamp_tolerance_ns)
        faults.push_back("the request was stamped " + utc(reply->request.client_unix_ns) +
                         ", the clock read " + utc(clock_at_request));
    const bool stepped = std::llabs(step) > no_step_tolerance_ns;
    std::string text = stepped ? "stepped " + seconds(step) : "no step";
    if (c.expected_step_s == 0) {
        if (stepped)
            faults.push_back("a step where none was due");
        text += ": request stamped " + utc(reply->request.client_unix_ns) + ", the server's time " +
                utc(served);
    } else {
        const std::int64_t expected = c.expected_step_s * ns_per_s;
        char offset[32];
        std::snprintf(offset, sizeof offset, "%+" PRId64 " s", c.expected_step_s);
        text += std::string(" (the server's offset ") + offset + ") from " + utc(clock_at_request);
        // Set to the server's whole second, shortly after the reply.
        if (step > expected + no_step_tolerance_ns || step < expected - step_shortfall_ns) {
            faults.push_back("not the server's offset");
        } else if (clock_at_reply > served + no_step_tolerance_ns ||
                   clock_at_reply < served - apply_delay_ns) {
            faults.push_back("the clock read " + utc(clock_at_reply) + " at the reply, not the server's second " +
                             utc(served));
        } else {
            text += " to " + utc(served) + ", the server's second, " +
                    std::to_string((served - clock_at_reply) / 1000000) + " ms after its reply";
        }
    }
    if (c.moment_unix) {
        const std::int64_t moment = *c.moment_unix * ns_per_s;
        const std::int64_t clock_after = after + read_ns(CLOCK_MONOTONIC);
        if (c.expected_step_s != 0) {
            if (clock_at_request >= moment || clock_after < moment)
                faults.push_back("the clock did not cross " + utc(moment) + " by the step");
            else
                text += ", across " + utc(moment);
        } else if (reply->request.client_unix_ns < moment || clock_after < moment) {
            faults.push_back("not past " + utc(moment));
        } else {
            text += ", past " + utc(moment);
        }
    }
    for (const std::string &fault : faults)
        text += "; " + fault;
    return report(faults.empty(), c.id, text);
}

// What became of the guest's own 32-bit time_t programs: said, not judged.
bool system_state()
{
    std::string journald = "not running";
    std::string pid1 = "gone";
    char line[256];
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return report(false, "system", std::string("/proc: ") + std::strerror(errno));
    while (const dirent *entry = readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
        FILE *file = std::fopen(stat.c_str(), "re");
        if (file == nullptr)
            continue;
        if (std::fgets(line, sizeof line, file) != nullptr) {
            // pid (comm) state ...
            const char *close = std::strrchr(line, ')');
            const char *open = std::strchr(line, '(');
            if (open != nullptr && close != nullptr && close[1] == ' ') {
                const std::string comm(open + 1, close);
                const std::string state(1, close[2]);
                if (pid == 1)
                    pid1 = comm + ", state " + state;
                if (comm == "systemd-journal")
                    journald = "running (PID " + std::to_string(pid) + ", state " + state + ")";
            }
        }
        std::fclose(file);
    }
    closedir(proc);
    std::printf("kelvo-stage: info: the guest at %s: PID 1 %s; systemd-journald %s\n",
                utc(read_ns(CLOCK_REALTIME)).c_str(), pid1.c_str(), journald.c_str());
    std::fflush(stdout);
    return true;
}

bool power_off()
{
    // The check lines still queued on the serial port go out first.
    std::fflush(stdout);
    tcdrain(STDOUT_FILENO);
    sync();
    reboot(RB_POWER_OFF);
    return report(false, "poweroff", std::string("reboot: ") + std::strerror(errno));
}

bool command(const std::vector<std::string> &args);

bool run_plan(const std::string &path)
{
    FILE *file = std::fopen(path.c_str(), "re");
    if (file == nullptr)
        return report(false, "run", path + ": " + std::strerror(errno));
    bool all_ok = true;
    char line[512];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        std::vector<std::string> words;
        for (char *word = std::strtok(line, " \t\n"); word != nullptr; word = std::strtok(nullptr, " \t\n"))
            words.emplace_back(word);
        if (!words.empty() && words[0][0] != '#')
            all_ok = command(words) && all_ok;
    }
    std::fclose(file);
    return all_ok;
}

[[noreturn]] void usage(const std::string &what)
{
    std::fprintf(stderr, "guest_probe: %s (see the head of tests/guest_probe.cpp)\n", what.c_str());
    std::exit(2);
}

std::int64_t number(const std::string &text)
{
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0')
        usage("not a number: " + text);
    return value;
}

bool command(const std::vector<std::string> &args)
{
    const std::string &name = args.at(0);
    const auto need = [&](std::size_t n) {
        if (args.size() < n + 1)
            usage(name + " needs " + std::to_string(n) + " argument(s)");
    };
    if (name == "record") {
        need(1);
        return record(args[1]);
    }
    if (name == "set-clock") {
        need(1);
        return set_clock(number(args[1]));
    }
    if (name == "kernel") {
        need(1);
        return kernel(args[1]);
    }
    if (name == "rtc") {
        need(1);
        return rtc(args[1]);
    }
    if (name == "exchange") {
        need(2);
        exchange_check c;
        c.id = args[1];
        c.expected_step_s = number(args[2]);
        for (std::size_t i = 3; i < args.size(); ++i) {
            if (args[i] == "--signal") {
                c.signal = true;
            } else if (args[i] == "--before" && i + 1 < args.size()) {
                c.before_file = args[++i];
            } else if (args[i] == "--moment" && i + 1 < args.size()) {
                c.moment_unix = number(args[++i]);
            } else {
                usage("exchange: unexpected " + args[i]);
            }
        }
        return exchange(c);
    }
    if (name == "say") {
        std::string text;
        for (std::size_t i = 1; i < args.size(); ++i)
            text += (i > 1 ? " " : "") + args[i];
        std::printf("kelvo-stage: %s\n", text.c_str());
        std::fflush(stdout);
        return true;
    }
    if (name == "run") {
        need(1);
        return run_plan(args[1]);
    }
    if (name == "system")
        return system_state();
    if (name == "poweroff")
        return power_off();
    usage("unknown command " + name);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    while (args.size() >= 2 && (args[0] == "--log" || args[0] == "--pid-file")) {
        (args[0] == "--log" ? log_path : pid_path) = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty())
        usage("no command");
    return command(args) ? 0 : 1;
}
