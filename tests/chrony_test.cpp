// The daemon against a real NTP server: chronyd serving on loopback with its
// clock control off (-x), optionally on a clock shifted by an hour (faketime).
// chronyd is the one the build names (KELVO_CHRONYD: an unpacked package, not
// an installed service), else the one on PATH; everything it writes stays in
// the test's temporary folder.
#include "daemon_fixture.h"
#include "unique_fd.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <glob.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef KELVO_CHRONYD
#define KELVO_CHRONYD ""
#endif

namespace {

// What the loader matches before it maps a library into a program.
struct elf_kind {
    unsigned elf_class = ELFCLASSNONE;
    unsigned machine = EM_NONE;
    bool operator==(const elf_kind &) const = default;
};

std::optional<elf_kind> elf_kind_of(const std::string &path)
{
    unsigned char header[EI_NIDENT + 4]{};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char *>(header), sizeof header) ||
        std::memcmp(header, ELFMAG, SELFMAG) != 0)
        return std::nullopt;
    // e_machine follows e_type, both 16 bits, in the file's byte order.
    const unsigned lo = header[EI_NIDENT + 2], hi = header[EI_NIDENT + 3];
    const unsigned machine = header[EI_DATA] == ELFDATA2MSB ? (lo << 8 | hi) : (hi << 8 | lo);
    return elf_kind{header[EI_CLASS], machine};
}

std::string describe(const elf_kind &kind)
{
    std::string text = kind.elf_class == ELFCLASS64   ? "ELF64"
                       : kind.elf_class == ELFCLASS32 ? "ELF32"
                                                      : "ELF class " + std::to_string(kind.elf_class);
    switch (kind.machine) {
    case EM_X86_64: return text + " x86-64";
    case EM_386: return text + " i386";
    case EM_AARCH64: return text + " aarch64";
    case EM_ARM: return text + " arm";
    default: return text + " machine " + std::to_string(kind.machine);
    }
}

std::string on_path(const std::string &program)
{
    const char *path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// The chronyd to run, or empty with the reason in `why`.
std::string find_chronyd(std::string &why)
{
    const std::string named = KELVO_CHRONYD;
    if (!named.empty()) {
        if (access(named.c_str(), X_OK) == 0)
            return named;
        why = "chronyd at " + named + " (KELVO_CHRONYD), which is not there";
        return "";
    }
    const std::string found = on_path("chronyd");
    if (found.empty())
        why = "chronyd (configure with -DKELVO_CHRONYD=PATH, or put one on PATH)";
    return found;
}

// The libfaketime that the loader will map into `program`: a library of
// another ELF class or machine is ignored with a warning, which would leave
// the program on the real clock.
std::string faketime_for(const std::string &program, std::string &why)
{
    const auto wanted = elf_kind_of(program);
    if (!wanted) {
        why = "an ELF program at " + program;
        return "";
    }
    glob_t found{};
    int flags = 0;
    for (const char *pattern : {"/usr/lib/*/faketime/libfaketime.so.1",
                                "/usr/lib/faketime/libfaketime.so.1",
                                "/usr/lib64/faketime/libfaketime.so.1"}) {
        glob(pattern, flags, nullptr, &found);
        flags = GLOB_APPEND;
    }
    std::string match, others;
    for (std::size_t i = 0; i < found.gl_pathc && match.empty(); ++i) {
        const std::string candidate = found.gl_pathv[i];
        const auto kind = elf_kind_of(candidate);
        if (kind == wanted)
            match = candidate;
        else
            others += " " + candidate + " (" + (kind ? describe(*kind) : "not ELF") + ")";
    }
    globfree(&found);
    if (match.empty())
        why = "libfaketime.so.1 for " + describe(*wanted) + " like " + program +
              (others.empty() ? " (none installed)" : "; found only" + others);
    return match;
}

struct served_time {
    reply_verdict verdict;
    std::int64_t unix_sec;
};

// Asks the server once with the daemon's own request; nullopt without a reply.
std::optional<served_time> ask_once(std::chrono::milliseconds timeout)
{
    const unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(test_build::port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<served_time> served;
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        timeval now{};
        gettimeofday(&now, nullptr);
        const ntp_packet request = build_request(now.tv_sec, static_cast<std::uint32_t>(now.tv_usec));
        (void)!send(fd.get(), request.data(), packet_bytes, 0);
        pollfd pfd{fd.get(), POLLIN, 0};
        ntp_packet reply{};
        const ssize_t len = poll(&pfd, 1, static_cast<int>(timeout.count())) == 1
                                ? recv(fd.get(), reply.data(), packet_bytes, 0)
                                : -1;
        if (len >= 0)
            served = served_time{check_reply(reply, static_cast<std::size_t>(len), request),
                                 ntp_to_unix(ntohl(reply[word_transmit_sec]))};
    }
    return served;
}

// Every path chronyd might write is in `dir`, and the command socket (by
// default under /run/chrony) is off.
std::string write_config(const std::filesystem::path &dir)
{
    const auto conf = dir / "chrony.conf";
    const std::string d = dir.string();
    std::ofstream(conf) << "port " << test_build::port << "\n"
                        << "bindaddress 127.0.0.1\n"
                           "allow 127.0.0.1\n"
                           "local stratum 8\n"
                           "cmdport 0\n"
                           "bindcmdaddress /\n"
                        << "pidfile " << d << "/chronyd.pid\n"
                        << "driftfile " << d << "/chronyd.drift\n"
                        << "dumpdir " << d << "\n"
                        << "logdir " << d << "\n"
                        << "ntsdumpdir " << d << "\n";
    return conf.string();
}

class chronyd_server {
public:
    // `faketime`: the library to preload with FAKETIME=`shift`; empty: real
    // time. Preloaded into chronyd alone: the faketime wrapper would run
    // chronyd as a grandchild that outlives a killed wrapper.
    chronyd_server(const std::string &chronyd, const std::filesystem::path &dir,
                   const std::string &faketime, const std::string &shift)
        : process_(dir, {// -u root: the package's _chrony user exists only where it is installed.
                         .args = {"-x", "-d", "-u", "root", "-f", write_config(dir)},
                         .executable = chronyd.c_str(),
                         .preload = faketime,
                         .extra_env = faketime.empty() ? std::vector<std::string>{}
                                                       : std::vector{"FAKETIME=" + shift}})
    {
    }
    ~chronyd_server()
    {
        process_.send_signal(SIGTERM);
        (void)process_.wait_exit(settle); // then killed, if it must be
    }
    chronyd_server(const chronyd_server &) = delete;
    chronyd_server &operator=(const chronyd_server &) = delete;

    // chronyd -d logs to standard error.
    std::string log() const { return process_.err() + process_.out(); }
    bool ready()
    {
        return wait_until(settle, [] { return ask_once(100ms).has_value(); }, 100ms);
    }

private:
    daemon_process process_;
};

class against_chronyd : public daemon_test {
protected:
    void SetUp() override
    {
        daemon_test::SetUp();
        std::string missing;
        if (geteuid() != 0)
            missing = "root";
        else
            chronyd_ = find_chronyd(missing);
        if (!missing.empty()) {
            if (required())
                FAIL() << "needs " << missing;
            GTEST_SKIP() << "needs " << missing;
        }
    }
    static bool required() { return getenv("KELVO_REQUIRE_CHRONY") != nullptr; }

    void serve(const std::string &faketime = "", const std::string &shift = "")
    {
        server_ = std::make_unique<chronyd_server>(chronyd_, dir_.path(), faketime, shift);
        EXPECT_TRUE(server_->ready()) << log();
    }
    std::string log() const { return server_->log(); }
    void TearDown() override
    {
        daemon_test::TearDown();
        server_.reset();
    }

    std::string chronyd_;

private:
    temp_dir dir_;
    std::unique_ptr<chronyd_server> server_;
};

// How many times the daemon read the clock to decide on a step, which it does
// only for a reply that passed every check, before its first sleep.
std::size_t accepted_before_first_sleep(const daemon_process &d)
{
    std::size_t reads = 0;
    for (const auto &line : d.clock_log()) {
        if (line.rfind("sleep ", 0) == 0)
            break;
        reads += line.rfind("time ", 0) == 0 ? 1 : 0;
    }
    return reads;
}

} // namespace

TEST(elf_kind_of, TellsTheClassAndMachineOfALibrary)
{
    const auto own = elf_kind_of("/proc/self/exe");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->elf_class, sizeof(void *) == 8 ? unsigned{ELFCLASS64} : unsigned{ELFCLASS32});
#if defined(__x86_64__)
    EXPECT_EQ(own->machine, unsigned{EM_X86_64});
#elif defined(__i386__)
    EXPECT_EQ(own->machine, unsigned{EM_386});
#endif
    temp_dir dir;
    std::ofstream(dir.path() / "script") << "#!/bin/sh\n";
    EXPECT_FALSE(elf_kind_of((dir.path() / "script").string()));
    EXPECT_FALSE(elf_kind_of((dir.path() / "absent").string()));
}

// Whether `sec` is the second of a moment between `before` and `after`, read
// on either side of it, moved by `shift` and give or take `slack` seconds:
// however long the test took, the moment was between the two.
::testing::AssertionResult within(std::int64_t sec, std::int64_t before, std::int64_t after,
                                  std::int64_t shift, std::int64_t slack)
{
    if (sec >= before + shift - slack && sec <= after + shift + slack)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << sec << " is not within " << slack << " s of "
                                         << before + shift << " to " << after + shift;
}

std::int64_t now_s() { return static_cast<std::int64_t>(time(nullptr)); }

TEST_F(against_chronyd, ItsRepliesPassTheChecks)
{
    serve();
    const auto before = now_s();
    const auto served = ask_once(2s);
    const auto after = now_s();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->verdict, reply_verdict::valid);
    EXPECT_TRUE(within(served->unix_sec, before, after, 0, 2));
}

TEST_F(against_chronyd, InStepNothingIsSteppedAndPollingGoesOn)
{
    serve();
    auto &d = start();
    ASSERT_TRUE(d.wait_sleeps(1, settle));
    EXPECT_EQ(accepted_before_first_sleep(d), 1U) << "the reply was not accepted";
    EXPECT_TRUE(d.steps().empty());
    ASSERT_TRUE(d.wait_sleeps(2, wait_ms() + interval_ms() + settle));
    EXPECT_TRUE(d.steps().empty());
    // Each accepted reply tells the kernel the clock is set.
    EXPECT_EQ(d.timex_calls().size(), 2U);
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.err(), "");
}

TEST_F(against_chronyd, AnHourAheadStepsToItsSecond)
{
    std::string missing;
    const std::string faketime = faketime_for(chronyd_, missing);
    if (faketime.empty()) {
        if (required())
            FAIL() << "needs " << missing;
        GTEST_SKIP() << "needs " << missing;
    }
    serve(faketime, "+1h");
    // Without this the verdict below would be about a server on the real clock.
    const auto asked = now_s();
    const auto served = ask_once(2s);
    const auto answered = now_s();
    ASSERT_TRUE(served) << log();
    ASSERT_TRUE(within(served->unix_sec, asked, answered, 3600, 5))
        << "chronyd is not an hour ahead: " << faketime << " did not take effect\n"
        << log();
    const auto before = now_s();
    auto &d = start();
    ASSERT_TRUE(d.wait_sleeps(1, settle));
    const auto after = now_s();
    const auto steps = d.steps();
    ASSERT_EQ(steps.size(), 1U);
    EXPECT_TRUE(within(steps[0].sec, before, after, 3600, 2));
    EXPECT_EQ(steps[0].usec, 0);
    // The daemon's clock now agrees with the server: the next exchange keeps
    // it. The signal may come before the sleep has begun, and then cuts nothing.
    d.send_signal(SIGUSR1);
    ASSERT_TRUE(d.wait_sleeps(2, wait_ms() + interval_ms() + settle));
    EXPECT_EQ(d.steps().size(), 1U);
}
