// One instance at a time, its PID file, and the signals it answers.
#include "daemon_fixture.h"
#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ctime>
#include <optional>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using instance = daemon_test;

struct stat stat_of(const std::filesystem::path &path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// The line of a refused start: the 24 characters of ctime(), then the text.
bool is_refused_line(const std::string &out)
{
    const std::string text = " Already running status.\n";
    if (out.size() != 24 + text.size() || out.substr(24) != text)
        return false;
    std::tm parts{};
    const char *end = strptime(out.c_str(), "%a %b %e %H:%M:%S %Y", &parts);
    return end == out.c_str() + 24;
}

// The system call the process is blocked in, from /proc; -1 while it runs,
// or once it is gone.
long blocked_in(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (!(in >> number)) // "running"
        return -1;
    return number;
}

// Whether the process is blocked in poll(), as the daemon is in its reply
// wait. A wake signal caught before it gets there changes nothing, and the
// wait would run to its end; on a busy machine the request can be seen
// before the daemon has reached its poll().
bool blocked_in_poll(pid_t pid)
{
    const long number = blocked_in(pid);
#ifdef SYS_poll
    if (number == SYS_poll)
        return true;
#endif
    return number == SYS_ppoll;
}

// Whether the process is blocked in its sleep, which the C library makes of
// one of these calls; likewise a signal sent before would not cut it.
bool blocked_in_sleep(pid_t pid)
{
    const long number = blocked_in(pid);
#ifdef SYS_clock_nanosleep_time64
    if (number == SYS_clock_nanosleep_time64)
        return true;
#endif
    return number == SYS_nanosleep || number == SYS_clock_nanosleep;
}

// CLOCK_BOOTTIME now: the clock of the daemon's own record of its sends and
// sleeps, so that the test can aim at a moment of the daemon's and judge what
// it did by that record, however late the test itself gets to look.
std::chrono::nanoseconds boot_now()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void sleep_until_boot(std::chrono::nanoseconds moment)
{
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(moment);
    const timespec at{static_cast<time_t>(whole.count()), static_cast<long>((moment - whole).count())};
    while (clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// How long a daemon woken by a signal may take to send its request. A test
// that would signal the sleep with less of it left tries again: the sleep
// might otherwise end by itself before the daemon ran, as if never cut.
constexpr auto woken_within = 1s;

// The test's own umask for a scope; the daemon it starts inherits it.
class scoped_umask {
public:
    explicit scoped_umask(mode_t mask) : saved_(umask(mask)) {}
    ~scoped_umask() { umask(saved_); }
    scoped_umask(const scoped_umask &) = delete;
    scoped_umask &operator=(const scoped_umask &) = delete;

private:
    mode_t saved_;
};

// The test's own time zone for a scope; the daemon it starts inherits it.
class scoped_time_zone {
public:
    explicit scoped_time_zone(const char *tz)
    {
        if (const char *old = getenv("TZ"))
            saved_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~scoped_time_zone()
    {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    scoped_time_zone(const scoped_time_zone &) = delete;
    scoped_time_zone &operator=(const scoped_time_zone &) = delete;

private:
    std::optional<std::string> saved_;
};

// The 24 characters of ctime() for `t` in the test's time zone.
std::string local_ctime(time_t t)
{
    std::tm parts{};
    localtime_r(&t, &parts);
    char text[32];
    const std::size_t len = strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &parts);
    return std::string(text, len);
}

const char *signal_name(int sig) { return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : sig == SIGUSR1 ? "SIGUSR1" : "SIGUSR2"; }

} // namespace

TEST_F(instance, PidFileHoldsTheProcessIdDigitsOnly)
{
    server();
    auto &d = start();
    ASSERT_TRUE(d.wait_sleeps(1, settle));
    EXPECT_EQ(read_file(pid_path()), std::to_string(d.pid()));
}

TEST_F(instance, SecondStartIsRefusedAndChangesNothing)
{
    server();
    auto &first = start();
    ASSERT_TRUE(first.wait_sleeps(1, settle));
    const std::string content = read_file(pid_path());
    const struct stat before = stat_of(pid_path());
    const std::vector<std::vector<std::string>> argument_sets = {
        {}, {"--force"}, {"-h", "--kill", "ntp.example.org"}};
    for (const auto &args : argument_sets) {
        SCOPED_TRACE(testing::PrintToString(args));
        auto second = spawn({.args = args});
        EXPECT_EQ(second->wait_exit(settle), 255);
        EXPECT_TRUE(is_refused_line(second->out())) << second->out();
        EXPECT_EQ(second->err(), "");
        // By its own record: the server's count would take in the first
        // one's next exchange, due whenever the test is slow enough.
        EXPECT_TRUE(second->sends().empty());
    }
    EXPECT_TRUE(first.running());
    EXPECT_EQ(read_file(pid_path()), content);
    const struct stat after = stat_of(pid_path());
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(instance, StalePidFileBlocksTheStart)
{
    server();
    { std::ofstream(pid_path()) << "99999"; }
    auto &d = start({.keep_pid_file = true});
    EXPECT_EQ(d.wait_exit(settle), 255);
    EXPECT_TRUE(is_refused_line(d.out())) << d.out();
    EXPECT_EQ(read_file(pid_path()), "99999");
    // The server may not have read a request sent just before the end.
    EXPECT_TRUE(d.sends().empty());
    EXPECT_EQ(server().request_count(), 0U);
}

TEST_F(instance, PidFileIsReadableByAllLessTheUmask)
{
    struct case_t {
        mode_t mask;
        mode_t mode;
    };
    const case_t cases[] = {{022, 0644}, {002, 0644}, {0, 0644}, {027, 0640}, {077, 0600}};
    server();
    for (const auto &c : cases) {
        SCOPED_TRACE("umask 0" + std::to_string(c.mask >> 3 & 7) + std::to_string(c.mask & 7));
        const scoped_umask mask(c.mask);
        auto &d = start();
        ASSERT_TRUE(d.wait_sleeps(1, settle));
        EXPECT_EQ(stat_of(pid_path()).st_mode & 07777, c.mode);
    }
}

TEST_F(instance, PidFileStaysReadableByItsOwnerWhateverTheUmask)
{
    // Owner read is kept, the rest of the umask applies: the second start
    // can read the file, and so is refused.
    struct case_t {
        mode_t mask;
        mode_t mode;
    };
    const case_t cases[] = {{0400, 0644}, {0777, 0400}};
    server();
    for (const auto &c : cases) {
        SCOPED_TRACE("umask 0" + std::to_string(c.mask >> 6 & 7) + std::to_string(c.mask >> 3 & 7) +
                     std::to_string(c.mask & 7));
        const daemon_options options = {.file_modes_bind_root = true, .umask = c.mask};
        auto &first = start(options);
        ASSERT_TRUE(first.wait_sleeps(1, settle));
        EXPECT_EQ(stat_of(pid_path()).st_mode & 07777, c.mode);
        auto second = spawn(options);
        EXPECT_EQ(second->wait_exit(settle), 255);
        EXPECT_TRUE(is_refused_line(second->out())) << second->out();
        EXPECT_EQ(second->err(), "");
        EXPECT_TRUE(first.running());
        EXPECT_EQ(read_file(pid_path()), std::to_string(first.pid()));
    }
}

TEST_F(instance, SymbolicLinkAtThePidFilePathIsRefused)
{
    server();
    const temp_dir elsewhere;
    const auto target = elsewhere.path() / "target";
    struct case_t {
        const char *name;
        std::optional<mode_t> target_mode; // nullopt: a dangling link
    };
    // Readable, the link would pass for another instance; unreadable but
    // writable, it would be taken over and written through.
    const case_t cases[] = {{"to a readable file", 0644},
                            {"to a file it can write but not read", 0200},
                            {"dangling", std::nullopt}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(pid_path());
        std::filesystem::remove(target);
        if (c.target_mode) {
            { std::ofstream(target) << "precious"; }
            ASSERT_EQ(chmod(target.c_str(), *c.target_mode), 0);
        }
        std::filesystem::create_symlink(target, pid_path());
        auto d = spawn({.file_modes_bind_root = true});
        expect_hard_failure(*d, "kelvo_ntpdate: cannot create " + pid_path().string() +
                                    ": Too many levels of symbolic links\n");
        EXPECT_TRUE(std::filesystem::is_symlink(pid_path()));
        if (c.target_mode) {
            EXPECT_EQ(read_file(target), "precious");
            EXPECT_EQ(stat_of(target).st_mode & 07777, *c.target_mode);
        } else {
            EXPECT_FALSE(std::filesystem::exists(target));
        }
    }
}

TEST_F(instance, RefusedStartTellsTheLocalTime)
{
    server();
    { std::ofstream(pid_path()) << "99999"; }
    struct case_t {
        const char *tz;
        const char *line;
    };
    // The daemon's clock frozen at 2026-01-01 00:00:00 UTC.
    const case_t cases[] = {
        {"EST5", "Wed Dec 31 19:00:00 2025 Already running status.\n"},
        {"IST-5:30", "Thu Jan  1 05:30:00 2026 Already running status.\n"},
        {"UTC0", "Thu Jan  1 00:00:00 2026 Already running status.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tz);
        const scoped_time_zone zone(c.tz);
        auto &d = start({.fake_time = at(y2026), .keep_pid_file = true});
        EXPECT_EQ(d.wait_exit(settle), 255);
        EXPECT_EQ(d.out(), c.line);
    }

    // On the running clock: the moment of the start, in local time. The fine
    // clock, as the daemon's reads it: time() may lag it by a tick.
    const scoped_time_zone zone("EST5");
    const auto fine_now = [] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec;
    };
    const time_t before = fine_now();
    auto &d = start({.keep_pid_file = true});
    EXPECT_EQ(d.wait_exit(settle), 255);
    const time_t after = fine_now();
    std::vector<std::string> expected;
    for (time_t t = before; t <= after; ++t)
        expected.push_back(local_ctime(t) + " Already running status.\n");
    EXPECT_NE(std::find(expected.begin(), expected.end(), d.out()), expected.end())
        << d.out() << "expected " << testing::PrintToString(expected);
    EXPECT_EQ(read_file(pid_path()), "99999");
}

TEST_F(instance, PidFileThatCannotBeWrittenIsNotLeftBehind)
{
    // The mount dies with the test's own namespace, whatever happens.
    if (geteuid() != 0 || !in_a_private_mount_namespace())
        GTEST_SKIP() << "needs root in a private mount namespace";
    server();
    const std::string dir = pid_path().parent_path().string();
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    "size=16k,mode=0755"),
              0)
        << strerror(errno);
    struct unmount_at_end {
        const std::string &dir;
        ~unmount_at_end() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{dir};
    // Every block taken, inodes left: the file can be created, its digits not written.
    int full = 0;
    {
        const unique_fd filler(open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_GE(filler.get(), 0) << strerror(errno);
        const std::vector<char> block(4096, 'x');
        while (write(filler.get(), block.data(), block.size()) > 0) {
        }
        full = errno;
    }
    ASSERT_EQ(full, ENOSPC);

    auto &d = start();
    expect_hard_failure(d, "kelvo_ntpdate: cannot create " + pid_path().string() +
                               ": No space left on device\n");
}

TEST_F(instance, PidFileWrittenShortIsNotLeftBehind)
{
    server();
    auto &d = start({.extra_env = {"KELVO_SHORT_WRITE=" + pid_path().string()}});
    expect_hard_failure(d, "kelvo_ntpdate: cannot create " + pid_path().string() +
                               ": Input/output error\n");
}

TEST_F(instance, UnreadablePidFileIsTakenOverAndHoldsTheNewIdAlone)
{
    // More digits than any process ID: none of them may be left at the end.
    server();
    { std::ofstream(pid_path()) << "999999999"; }
    ASSERT_EQ(chmod(pid_path().c_str(), 0200), 0);
    auto d = spawn({.file_modes_bind_root = true});
    ASSERT_TRUE(d->wait_sleeps(1, settle)) << d->err();
    EXPECT_EQ(read_file(pid_path()), std::to_string(d->pid()));
    EXPECT_TRUE(d->running());
    EXPECT_EQ(d->err(), "");
}

TEST_F(instance, PidFileThatCannotBeCreatedEndsBeforeAnyExchange)
{
    server();
    std::filesystem::remove_all(pid_path().parent_path());
    auto &d = start();
    expect_hard_failure(d, "kelvo_ntpdate: cannot create " + pid_path().string() +
                               ": No such file or directory\n");
    std::filesystem::create_directories(pid_path().parent_path());
}

TEST_F(instance, TerminatingSignalsEndWithStatusOne)
{
    struct case_t {
        int sig;
        bool in_reply_wait;
    };
    const case_t cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}, {SIGINT, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(signal_name(c.sig)) +
                     (c.in_reply_wait ? " in the reply wait" : " in the sleep"));
        scripted_reply answer;
        answer.offset_s = 0;
        server().answer_with(c.in_reply_wait ? std::vector<scripted_reply>{} : std::vector{answer});
        // In the reply wait, a long one: a test that got to look late would
        // otherwise signal the sleep that follows it.
        auto &d = start({.fake_time = at(y2026),
                         .executable = c.in_reply_wait ? test_build::long_wait_daemon_path
                                                       : test_build::daemon_path});
        if (c.in_reply_wait)
            ASSERT_TRUE(wait_until(settle, [&] { return blocked_in_poll(d.pid()); }, 1ms));
        else
            ASSERT_TRUE(d.wait_sleeps(1, settle));
        ASSERT_TRUE(std::filesystem::exists(pid_path()));
        d.send_signal(c.sig);
        EXPECT_EQ(d.wait_exit(settle), 1);
        EXPECT_FALSE(std::filesystem::exists(pid_path()));
        EXPECT_TRUE(d.steps().empty());
        EXPECT_EQ(d.out(), "");
        EXPECT_EQ(d.err(), "");

        // A new start then succeeds.
        server().answer_with({answer});
        auto &again = start({.keep_pid_file = true});
        EXPECT_TRUE(again.wait_sleeps(1, settle));
        EXPECT_TRUE(again.running());
    }
}

TEST_F(instance, WakeSignalsInTheSleepStartAnExchangeAtOnceThenAFullInterval)
{
    const std::string full_sleep = "sleep " + std::to_string(test_build::poll_interval_s);
    struct case_t {
        int sig;
        int quarters_in; // how far into the sleep the signal comes
    };
    // Half way in, 1.5 s of the sleep is left, which sleep() gives back as
    // 2: a daemon that slept only the rest afterwards would show a short gap.
    const case_t cases[] = {{SIGUSR1, 1}, {SIGUSR2, 1}, {SIGUSR1, 2}, {SIGUSR2, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(signal_name(c.sig)) + ", " + std::to_string(c.quarters_in) +
                     " quarters into the sleep");
        server().answer_with({scripted_reply{}});
        // Aimed at the daemon's own moment of the sleep's start.
        daemon_process *d = nullptr;
        std::chrono::nanoseconds signalled{};
        for (int attempt = 0; attempt < 5 && d == nullptr; ++attempt) {
            auto &run = start();
            ASSERT_TRUE(run.wait_sleeps(1, settle));
            const auto slept_at = run.sleep_starts().front();
            sleep_until_boot(slept_at + interval_ms() * c.quarters_in / 4);
            const bool sleeping = blocked_in_sleep(run.pid());
            run.send_signal(c.sig);
            signalled = boot_now();
            if (sleeping && signalled + woken_within <= slept_at + interval_ms())
                d = &run;
        }
        ASSERT_NE(d, nullptr) << "five times too late to signal the sleep: the machine is far too busy";
        ASSERT_TRUE(wait_until(interval_ms() + settle, [&] { return d->sends().size() >= 3; }));
        const auto sends = d->sends();
        // Woken: the next exchange at once, well before the sleep would have ended.
        EXPECT_LT(sends[1] - signalled, woken_within);
        // Then a full interval.
        EXPECT_GE(sends[2] - sends[1], interval_ms() - 100ms);
        for (const auto &line : d->clock_log()) {
            if (line.rfind("sleep ", 0) == 0) {
                EXPECT_EQ(line, full_sleep);
            }
        }
        EXPECT_TRUE(d->running());
        EXPECT_TRUE(std::filesystem::exists(pid_path()));
    }
}

TEST_F(instance, WakeSignalsInTheReplyWaitCountAsNoAnswer)
{
    // The daemon with a long reply wait: the signal is sure to find it in
    // its poll(), with most of the wait still ahead, however late the test.
    const std::chrono::milliseconds long_wait = std::chrono::seconds(test_build::long_reply_wait_s);
    for (const int sig : {SIGUSR1, SIGUSR2}) {
        SCOPED_TRACE(signal_name(sig));
        server().answer_with({});
        auto &d = start({.executable = test_build::long_wait_daemon_path});
        ASSERT_TRUE(wait_until(settle, [&] { return blocked_in_poll(d.pid()); }, 1ms));
        d.send_signal(sig);
        const auto signalled = boot_now();
        ASSERT_TRUE(d.wait_sleeps(1, long_wait + settle));
        ASSERT_TRUE(wait_until(interval_ms() + settle, [&] { return d.sends().size() >= 2; }));
        const auto sends = d.sends();
        // The wait was cut short at once rather than waited out.
        EXPECT_LT(d.sleep_starts().front() - signalled, woken_within);
        // Then a full interval, as after any exchange without an answer.
        EXPECT_GE(sends[1] - sends[0], interval_ms() - 100ms);
        EXPECT_TRUE(d.running());
        EXPECT_TRUE(d.steps().empty());
    }
}

TEST_F(instance, BurstOfWakeSignalsLeavesItRunning)
{
    server().answer_with({scripted_reply{}});
    auto &d = start();
    ASSERT_TRUE(d.wait_sleeps(1, settle));
    for (int i = 0; i < 300; ++i)
        d.send_signal(i % 2 == 0 ? SIGUSR1 : SIGUSR2);
    std::this_thread::sleep_for(wait_ms());
    EXPECT_TRUE(d.running());
    EXPECT_EQ(read_file(pid_path()), std::to_string(d.pid()));
    // Still exchanging after the burst.
    const std::size_t after_burst = server().request_count();
    EXPECT_TRUE(server().wait_request(after_burst, interval_ms() + settle));
    d.send_signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(settle), 1);
    EXPECT_FALSE(std::filesystem::exists(pid_path()));
}

TEST_F(instance, HardFailureRemovesThePidFile)
{
    // No server: the port is refused.
    auto &d = start();
    expect_hard_failure(d, "kelvo_ntpdate: receive failed: Connection refused\n");

    server().answer_with({scripted_reply{}});
    auto &again = start({.keep_pid_file = true});
    EXPECT_TRUE(again.wait_sleeps(1, settle));
    EXPECT_TRUE(again.running());
}

TEST_F(instance, SignalsThatComeBeforeTheHandlersAreHandledAsUsual)
{
    // Blocked and pending when the daemon starts, from a parent that blocked
    // them; or sent the moment the PID file is created, before the handlers
    // are in place. Either way they reach it once its handlers are in place.
    for (const bool at_creation : {false, true}) {
        for (const int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) {
            SCOPED_TRACE(std::string(signal_name(sig)) +
                         (at_creation ? " as the PID file is created" : " pending at start"));
            server().answer_with({scripted_reply{}});
            auto &d = at_creation ? start({.signal_at_pid_file_creation = sig})
                                  : start({.pending_signals = {sig}});
            if (sig == SIGTERM || sig == SIGINT) {
                EXPECT_EQ(d.wait_exit(settle), 1) << "killed by signal " << d.term_signal();
                EXPECT_FALSE(std::filesystem::exists(pid_path()));
            } else {
                ASSERT_TRUE(d.wait_sleeps(1, settle));
                EXPECT_TRUE(d.running());
                EXPECT_EQ(read_file(pid_path()), std::to_string(d.pid()));
                // Unblocked again, an inherited mask too: a stop signal ends it.
                d.send_signal(SIGTERM);
                EXPECT_EQ(d.wait_exit(settle), 1);
                EXPECT_FALSE(std::filesystem::exists(pid_path()));
            }
        }
    }
}

TEST_F(instance, OfTwoStartsAtTheSameMomentOnlyOneRuns)
{
    server();
    // Each start's check takes 300 ms, so that both have checked before
    // either has created the file.
    const daemon_options slow_check = {.slow_single_instance_check = true};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::filesystem::remove(pid_path());
        auto first = spawn(slow_check);
        auto second = spawn(slow_check);
        // The refused one ends at once; the other goes on.
        std::optional<int> first_status, second_status;
        (void)wait_until(settle, [&] {
            first_status = first->wait_exit(0ms);
            second_status = second->wait_exit(0ms);
            return first_status || second_status;
        }, 10ms);
        ASSERT_NE(first_status.has_value(), second_status.has_value());
        auto &refused = first_status ? *first : *second;
        auto &running = first_status ? *second : *first;
        EXPECT_EQ(refused.wait_exit(0ms), 255);
        EXPECT_TRUE(is_refused_line(refused.out())) << refused.out();
        EXPECT_TRUE(running.running());
        // Give a second starter that slipped through time to show itself.
        ASSERT_TRUE(running.wait_sleeps(1, settle));
        EXPECT_EQ(read_file(pid_path()), std::to_string(running.pid()));
        running.send_signal(SIGTERM);
        EXPECT_EQ(running.wait_exit(settle), 1);
    }
}

TEST_F(instance, FifoAtThePidFilePathDoesNotHangTheStart)
{
    server();
    // Readable, it is another instance's; unreadable, it is taken over, and
    // opening it to write finds no reader.
    const std::string no_reader = "kelvo_ntpdate: cannot create " + pid_path().string() +
                                  ": No such device or address\n";
    struct case_t {
        const char *name;
        mode_t mode;
        int status;
        bool refused_line;
        std::string err;
    };
    const case_t cases[] = {
        {"readable", 0644, 255, true, ""},
        {"unreadable", 0200, 2, false, no_reader},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(pid_path());
        ASSERT_EQ(mkfifo(pid_path().c_str(), 0), 0);
        ASSERT_EQ(chmod(pid_path().c_str(), c.mode), 0);
        auto d = spawn({.file_modes_bind_root = true});
        EXPECT_EQ(d->wait_exit(settle), c.status);
        EXPECT_EQ(is_refused_line(d->out()), c.refused_line) << d->out();
        EXPECT_EQ(d->err(), c.err);
        EXPECT_TRUE(S_ISFIFO(stat_of(pid_path()).st_mode));
        EXPECT_TRUE(d->sends().empty());
        EXPECT_EQ(server().request_count(), 0U);
    }
}

TEST_F(instance, ClosedStandardDescriptorsAreHeldOnDevNull)
{
    for (const int fd : {0, 1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
        server().answer_with({});
        auto &d = start({.closed_fds = {fd}});
        // Its request on its way, by its own record: the exchange's socket
        // is open beside them.
        ASSERT_TRUE(wait_until(settle, [&] { return !d.sends().empty(); }));
        const std::string proc_fd = "/proc/" + std::to_string(d.pid()) + "/fd/";
        EXPECT_EQ(std::filesystem::read_symlink(proc_fd + std::to_string(fd)), "/dev/null");
        for (const int other : open_fds(d.pid())) {
            if (other > 2) {
                const auto target = std::filesystem::read_symlink(proc_fd + std::to_string(other));
                EXPECT_EQ(target.string().rfind("socket:", 0), 0U) << target;
            }
        }
        ASSERT_TRUE(d.wait_sleeps(1, settle));
        EXPECT_EQ(open_fds(d.pid()), (std::vector<int>{0, 1, 2}));
        EXPECT_TRUE(d.running());
    }
}

TEST_F(instance, OutputToAPipeArrivesAndOneNobodyReadsDoesNotKillIt)
{
    {
        SCOPED_TRACE("hard failure, standard error a broken pipe");
        // No server on the port: the receive fails and its line goes
        // nowhere, none of it to the file the harness reads.
        auto &failed = start({.stderr_to_broken_pipe = true});
        expect_hard_failure(failed, "");
    }
    {
        SCOPED_TRACE("refused start, standard output a broken pipe");
        { std::ofstream(pid_path()) << "99999"; }
        auto refused = spawn({.stdout_to_broken_pipe = true});
        EXPECT_EQ(refused->wait_exit(settle), 255) << "killed by signal " << refused->term_signal();
        EXPECT_EQ(read_file(pid_path()), "99999");
    }
    {
        SCOPED_TRACE("refused start, standard output a pipe that is read");
        auto refused = spawn({.output_through_pipes = true});
        EXPECT_EQ(refused->wait_exit(settle), 255) << "killed by signal " << refused->term_signal();
        EXPECT_TRUE(wait_until(settle, [&] { return refused->out().ends_with(" Already running status.\n"); }))
            << refused->out();
        EXPECT_EQ(refused->out().size(), 24 + std::string(" Already running status.\n").size());
    }
}
