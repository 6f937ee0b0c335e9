// The daemon against the fake server: what it sends, when it steps, what it
// refuses, and how it ends.
#include "daemon_fixture.h"
#include "fake_name_server.h"
#include "reply_cases.h"
#include "unique_fd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/timex.h>

namespace {

// The server's second that a reply carries, read as the core reads it.
std::int64_t transmit_second(const std::vector<unsigned char> &reply)
{
    return ntp_to_unix(ntohl(packet_of(reply)[word_transmit_sec]));
}

using exchange = daemon_test;

// The one call that tells the kernel the clock is set after an accepted
// reply: UNSYNC cleared with every other writable status bit, and the error
// of a clock that reads the server's whole second (up to a second behind
// after a step, within two seconds when left alone) plus the reply wait.
timex_call told_synchronised(bool stepped)
{
    const std::int64_t wait_us = std::int64_t{test_build::reply_wait_s} * 1000000;
    return {ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR, 0, (stepped ? 1000000 : 2000000) + wait_us,
            stepped ? 500000 : 1000000};
}

// The kinds of the calls on the clock and the kernel's time state, in order.
std::vector<std::string> clock_calls(const daemon_process &d)
{
    static const std::string setting[] = {"step", "refused", "timex", "timex-refused", "adjtime",
                                          "adjtime-refused"};
    std::vector<std::string> kinds;
    for (const auto &line : d.clock_log()) {
        const std::string kind = line.substr(0, line.find(' '));
        if (std::find(std::begin(setting), std::end(setting), kind) != std::end(setting))
            kinds.push_back(kind);
    }
    return kinds;
}

// From the first request's send to the first sleep, as the daemon's own calls
// saw them: the first exchange's wait, which no lag of the test's or the
// server's threads lengthens or shortens.
std::chrono::nanoseconds first_wait(const daemon_process &d)
{
    const auto sends = d.sends(), sleeps = d.sleep_starts();
    EXPECT_FALSE(sends.empty());
    EXPECT_FALSE(sleeps.empty());
    return sends.empty() || sleeps.empty() ? std::chrono::nanoseconds{0}
                                           : sleeps.front() - sends.front();
}

class name_lookup : public daemon_test {
protected:
    void SetUp() override
    {
        daemon_test::SetUp();
        // Port 53 and the resolver's files are the machine's own outside
        // the test's private namespaces.
        if (geteuid() != 0 || getenv("KELVO_TEST_NETNS") == nullptr ||
            !in_a_private_mount_namespace())
            GTEST_SKIP() << "needs root in private network and mount namespaces";
    }

    daemon_process &start_named() { return start({.executable = test_build::named_daemon_path}); }

    static std::string cannot_resolve(const std::string &reason)
    {
        return std::string("kelvo_ntpdate: cannot resolve ") + test_build::named_server + ": " +
               reason + "\n";
    }

    resolver_here resolver_;
};

// The daemons built with a numeric loopback address, one of each family.
struct family_case {
    const char *name;
    const char *executable;
    int family;
};
const family_case numeric_servers[] = {
    {"127.0.0.1", test_build::daemon_path, AF_INET},
    {"::1", test_build::ipv6_daemon_path, AF_INET6},
};

// The first exchange's outcome: one step to `expected`; or, with nullopt, no
// step and the reply wait waited out to its end, as for any dropped reply.
void expect_first_exchange(daemon_process &d, const std::optional<received_request> &request,
                           std::optional<std::int64_t> expected)
{
    ASSERT_TRUE(request);
    ASSERT_TRUE(d.wait_sleeps(1, settle));
    if (expected) {
        EXPECT_EQ(d.steps(), (std::vector<clock_step>{{*expected, 0}}));
        EXPECT_EQ(d.timex_calls(), std::vector{told_synchronised(true)});
    } else {
        EXPECT_TRUE(d.steps().empty());
        EXPECT_TRUE(d.timex_calls().empty());
        EXPECT_GE(first_wait(d), std::chrono::seconds(test_build::reply_wait_s) - 100ms);
    }
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.err(), "");
}

// Whether the process is in poll() now: a signal sent before would find it
// elsewhere, and the wait would run to its end.
bool blocked_in_poll(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (!(in >> number)) // "running", or gone
        return false;
#ifdef SYS_poll
    if (number == SYS_poll)
        return true;
#endif
    return number == SYS_ppoll;
}

// An IPv6 address on loopback beside ::1, in the test's own network namespace.
class address_on_loopback {
public:
    explicit address_on_loopback(const char *address)
    {
        // The kernel's struct in6_ifreq.
        request_.ifindex = static_cast<int>(if_nametoindex("lo"));
        request_.prefix_length = 128;
        EXPECT_EQ(inet_pton(AF_INET6, address, &request_.address), 1);
        added_ = ioctl(socket_.get(), SIOCSIFADDR, &request_) == 0;
        EXPECT_TRUE(added_) << address << ": " << strerror(errno);
        // Usable once the kernel's work on a new address is done, a moment later.
        sockaddr_in6 probe{};
        probe.sin6_family = AF_INET6;
        probe.sin6_addr = request_.address;
        EXPECT_TRUE(wait_until(settle, [&] {
            const unique_fd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            return bind(fd.get(), reinterpret_cast<const sockaddr *>(&probe), sizeof probe) == 0;
        }, 1ms)) << address << " never became usable";
    }
    ~address_on_loopback()
    {
        if (added_)
            (void)ioctl(socket_.get(), SIOCDIFADDR, &request_);
    }
    address_on_loopback(const address_on_loopback &) = delete;
    address_on_loopback &operator=(const address_on_loopback &) = delete;

private:
    unique_fd socket_{socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    struct {
        in6_addr address;
        std::uint32_t prefix_length;
        int ifindex;
    } request_{};
    bool added_ = false;
};

} // namespace

TEST_F(exchange, GuardsAreInPlace)
{
    server();
    auto &d = start();
    ASSERT_TRUE(d.wait_sleeps(1, settle));
    std::ifstream status("/proc/" + std::to_string(d.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) == 0 || line.rfind("CapBnd:", 0) == 0) {
            const auto caps = std::stoull(line.substr(line.find_first_of("0123456789abcdef", 7)),
                                          nullptr, 16);
            EXPECT_EQ(caps & (1ULL << 25), 0U) << "CAP_SYS_TIME left in " << line;
        }
    }
    EXPECT_NE(read_file("/proc/" + std::to_string(d.pid()) + "/maps").find("clock_intercept"),
              std::string::npos);
}

TEST_F(exchange, RequestBytesOnTheWire)
{
    server();
    start({.fake_time = at(0, 500000)});
    const auto request = server().wait_request(0, settle);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->length, packet_bytes);
    std::vector<unsigned char> expected = request_header;
    expected.resize(40, 0);
    expected.insert(expected.end(), transmit_at_half_past_0.begin(), transmit_at_half_past_0.end());
    EXPECT_EQ(bytes_of(request->words), expected);
}

TEST_F(exchange, StepsOnlyBeyondOneSecondToTheServersSecond)
{
    // -1000 from 2026 + 1000 is the floor itself: the earliest time accepted.
    const std::int64_t offsets[] = {-1, 0, 1, 2, -2, 3 * 3600, -1000};
    // After 2038 the local second no longer fits 32 bits: the decision must not pass
    // through a 32-bit intermediate on the 32-bit build.
    for (const std::int64_t local : {y2026 + 1000, y2040 + 1000}) {
        for (const auto offset : offsets) {
            SCOPED_TRACE("local " + std::to_string(local) + ", offset " + std::to_string(offset));
            scripted_reply answer;
            answer.offset_s = offset;
            server().answer_with({answer});
            auto &d = start({.fake_time = at(local, 700000)});
            ASSERT_TRUE(d.wait_sleeps(1, settle));
            const bool stepped = offset < -1 || offset > 1;
            if (stepped)
                EXPECT_EQ(d.steps(), (std::vector<clock_step>{{local + offset, 0}}));
            else
                EXPECT_TRUE(d.steps().empty());
            // Then, and only then, the kernel is told; no slew, nothing else.
            EXPECT_EQ(d.timex_calls(), std::vector{told_synchronised(stepped)});
            const std::vector<std::string> calls =
                stepped ? std::vector<std::string>{"step", "timex"} : std::vector<std::string>{"timex"};
            EXPECT_EQ(clock_calls(d), calls);
            EXPECT_TRUE(d.running());
            EXPECT_EQ(d.err(), "");
        }
    }
}

TEST_F(exchange, EachReplyCaseStepsTheClockOnlyWhenValid)
{
    // A valid reply steps the clock to the server's second. Any other is
    // dropped quietly: sent alone (three times), the whole wait is waited out
    // with no step; a genuine reply after it still counts.
    const std::int64_t local = y2026 + 1000;
    scripted_reply genuine;
    genuine.offset_s = 50;
    const auto run = [&](const char *name, scripted_reply answer, std::uint32_t usec, bool valid) {
        SCOPED_TRACE(name);
        answer.offset_s = 100;
        for (const bool genuine_follows : {false, true}) {
            SCOPED_TRACE(genuine_follows ? "then a genuine reply" : "alone");
            std::vector<scripted_reply> replies(valid ? 1 : 3, answer);
            if (genuine_follows)
                replies.push_back(genuine);
            server().answer_with(replies);
            const std::size_t index = server().request_count();
            auto &d = start({.fake_time = at(local, usec)});
            const auto request = server().wait_request(index, settle);
            ASSERT_TRUE(request);
            std::optional<std::int64_t> expected;
            if (valid)
                expected = transmit_second(make_reply(request->words, answer));
            else if (genuine_follows)
                expected = local + genuine.offset_s;
            expect_first_exchange(d, request, expected);
        }
    };
    for (const reply_case &c : reply_cases)
        run(c.name, c.answer, c.request_usec, c.verdict == reply_verdict::valid);
    // Never a verdict: the connected socket takes no datagram from another port.
    run("from another port", {.from_other_port = true}, 250000, false);
}

TEST_F(exchange, InvalidRepliesSpreadOverTheWaitDoNotStretchIt)
{
    // A stream of forged datagrams, one every 200 ms from the request on, to
    // three times the wait: only one deadline from the send ends it in time.
    // One forged datagram late in the wait, then silence: the poll after it
    // waits only what is left of the wait, not a whole wait again.
    std::vector<scripted_reply> spoilt;
    for (const reply_case &c : reply_cases)
        if (c.verdict != reply_verdict::valid)
            spoilt.push_back(c.answer);
    std::vector<scripted_reply> stream;
    for (auto at = 200ms; at <= wait_ms() * 3; at += 200ms) {
        scripted_reply forged = spoilt[stream.size() % spoilt.size()];
        forged.offset_s = 100;
        forged.delay = at;
        stream.push_back(forged);
    }
    scripted_reply late;
    late.offset_s = 100;
    late.wrong_originate = true;
    late.delay = wait_ms() * 9 / 10;
    struct case_t {
        const char *name;
        std::vector<scripted_reply> replies;
    };
    const case_t cases[] = {
        {"a stream every 200 ms", stream},
        {"one late in the wait, then silence", {late}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server().answer_with(c.replies);
        const std::size_t index = server().request_count();
        auto &d = start({.fake_time = at(y2026 + 1000)});
        ASSERT_TRUE(server().wait_request(index, settle));
        ASSERT_TRUE(d.wait_sleeps(1, wait_ms() * 3 + settle));
        const auto waited = first_wait(d);
        EXPECT_GE(waited, wait_ms() - 100ms);
        EXPECT_LT(waited, wait_ms() + 500ms);
        EXPECT_TRUE(d.steps().empty());
        EXPECT_TRUE(d.running());
        EXPECT_EQ(d.err(), "");
    }
}

TEST_F(exchange, WallClockSetInTheWaitNeitherStretchesNorCutsIt)
{
    // Someone sets the clock a tenth into the wait; a forged datagram a fifth
    // in makes the daemon look at its deadline again. Set back, the wait
    // still ends a wait after the send; set forward, a genuine reply 3/10 in
    // still counts. Each lands early, so that the server's thread, however
    // late it runs on a busy machine, still sends it well within the wait;
    // the jump is timed by the daemon's first read of the wall clock, before
    // its send, so it comes before the forged datagram whatever the delays.
    struct case_t {
        const char *name;
        std::int64_t jump_s;
        bool genuine_follows;
    };
    const case_t cases[] = {
        {"set back a minute", -60, false},
        {"set forward a minute", 60, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_reply forged;
        forged.wrong_originate = true;
        forged.delay = wait_ms() / 5;
        scripted_reply genuine;
        genuine.delay = wait_ms() * 3 / 10;
        server().answer_with(c.genuine_follows ? std::vector{forged, genuine} : std::vector{forged});
        const std::size_t index = server().request_count();
        auto &d = start({.extra_env = {"KELVO_CLOCK_JUMP=" +
                                       std::to_string((wait_ms() / 10).count()) + ":" +
                                       std::to_string(c.jump_s)}});
        const auto request = server().wait_request(index, settle);
        ASSERT_TRUE(request);
        ASSERT_TRUE(d.wait_sleeps(1, wait_ms() + settle));
        const auto waited = first_wait(d);
        EXPECT_LT(waited, wait_ms() + 500ms);
        EXPECT_EQ(d.err(), "");
        if (!c.genuine_follows) {
            EXPECT_GE(waited, wait_ms() - 100ms);
            EXPECT_TRUE(d.steps().empty());
            continue;
        }
        // The reply's time is the request's; the daemon's clock had moved
        // a minute on from it: one step back.
        std::vector<std::string> step_lines;
        for (const auto &line : d.clock_log())
            if (line.rfind("step ", 0) == 0)
                step_lines.push_back(line);
        ASSERT_EQ(step_lines.size(), 1U) << testing::PrintToString(d.clock_log());
        long long to = 0, to_usec = 0, from = 0;
        ASSERT_EQ(std::sscanf(step_lines[0].c_str(), "step %lld %lld %lld", &to, &to_usec, &from), 3);
        EXPECT_EQ(to, static_cast<long long>(ntohl(request->words[word_transmit_sec])) -
                          ntp_unix_offset_s);
        EXPECT_GE(from - to, c.jump_s);
        EXPECT_LE(from - to, c.jump_s + 1);
    }
}

TEST_F(exchange, ReadablePollWithNothingToReceiveDoesNotHoldTheWait)
{
    // poll() says readable, then the receive finds nothing, as for a datagram
    // that the kernel drops for its checksum: the receive must not block.
    server().answer_with({});
    auto &d = start({.fake_time = at(y2026 + 1000), .extra_env = {"KELVO_PHANTOM_POLL=1"}});
    ASSERT_TRUE(server().wait_request(0, settle));
    ASSERT_TRUE(d.wait_sleeps(1, wait_ms() + settle));
    const auto waited = first_wait(d);
    EXPECT_GE(waited, wait_ms() - 100ms);
    EXPECT_LT(waited, wait_ms() + 500ms);
    const auto log = d.clock_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "phantom poll"), 1);
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.err(), "");
}

TEST_F(exchange, AReplyReadOnlyAfterTheWaitIsNoAnswer)
{
    // The reply comes at once, but the daemon is held between its arrival and
    // its reading (a frozen cgroup, a swapping box), or the machine is
    // suspended there, which the monotonic clock does not count. Read within
    // the wait it counts; read past it, the server's second may be older than
    // the wait that bounds what the kernel is told: no step, and the kernel
    // is told nothing.
    struct case_t {
        const char *name;
        const char *how; // "stall" or "suspend", as the record names it
        std::chrono::milliseconds stall;
        bool counts;
    };
    const case_t cases[] = {
        {"held a fifth of the wait", "stall", wait_ms() / 5, true},
        {"held past the wait", "stall", wait_ms() + 500ms, false},
        {"suspended a fifth of the wait", "suspend", wait_ms() / 5, true},
        {"suspended past the wait", "suspend", wait_ms() + 500ms, false},
    };
    const std::int64_t local = y2026 + 1000;
    scripted_reply answer;
    answer.offset_s = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server().answer_with({answer});
        const std::string stall = std::to_string(c.stall.count());
        const std::string variable = std::string(c.how) == "suspend" ? "KELVO_SUSPEND_READABLE="
                                                                     : "KELVO_STALL_READABLE=";
        const std::size_t index = server().request_count();
        auto &d = start({.fake_time = at(local), .extra_env = {variable + stall}});
        ASSERT_TRUE(server().wait_request(index, settle));
        ASSERT_TRUE(d.wait_sleeps(1, c.stall + settle));
        const auto log = d.clock_log();
        EXPECT_EQ(std::count(log.begin(), log.end(), c.how + (" " + stall)), 1);
        if (c.counts) {
            EXPECT_EQ(d.steps(), (std::vector<clock_step>{{local + answer.offset_s, 0}}));
            EXPECT_EQ(d.timex_calls(), std::vector{told_synchronised(true)});
        } else {
            EXPECT_TRUE(d.steps().empty());
            EXPECT_TRUE(d.timex_calls().empty());
        }
        EXPECT_TRUE(d.running());
        EXPECT_EQ(d.err(), "");
    }
}

TEST_F(exchange, ForgedReplyThenGenuineStepsOnceToTheGenuine)
{
    const std::int64_t local = y2026 + 1000;
    scripted_reply forged;
    forged.offset_s = 500;
    forged.wrong_originate = true;
    scripted_reply other_port;
    other_port.offset_s = 600;
    other_port.from_other_port = true;
    scripted_reply kiss;
    kiss.offset_s = 700;
    kiss.stratum = 0;
    scripted_reply genuine;
    genuine.offset_s = 50;
    server().answer_with({forged, other_port, kiss, genuine, forged});
    auto &d = start({.fake_time = at(local)});
    ASSERT_TRUE(d.wait_sleeps(1, settle));
    EXPECT_EQ(d.steps(), (std::vector<clock_step>{{local + 50, 0}}));
}

TEST_F(exchange, ServersSecondsAreReadFromTheFloorWhateverTheLocalClock)
{
    struct case_t {
        const char *name;
        std::int64_t local;
        scripted_reply answer;
        std::optional<std::int64_t> expected; // nullopt: no step, the wait goes on
    };
    const auto offset = [](std::int64_t s) {
        scripted_reply answer;
        answer.offset_s = s;
        return answer;
    };
    const auto absolute = [](std::int64_t unix_sec) {
        scripted_reply answer;
        answer.absolute_unix = unix_sec;
        return answer;
    };
    const std::int64_t today = y2026 + 1000;
    const case_t cases[] = {
        {"local clock after 2038", y2040, offset(5), y2040 + 5},
        {"across the 2038 signed limit", 2147483647LL - 2, offset(5), 2147483647LL + 3},
        {"server past the 2036 era change", era1_start - 2, offset(5), era1_start + 3},
        {"server before the 2036 era change", era1_start + 2, offset(-5), era1_start - 3},
        {"unset local clock, server in 2027", 0, absolute(y2026 + 365 * 86400),
         y2026 + 365 * 86400},
        {"unset local clock, server in 2040", 0, absolute(y2040), y2040},
        {"local clock in 2099, server today", y2099, absolute(today), today},
        {"local clock in 2095-02, server today", 3948393600, absolute(today), today},
        {"server's own clock unset at 1970", today, absolute(0), std::nullopt},
        {"server's own clock unset at 2000", today, absolute(946684800), std::nullopt},
        {"server a second before the floor", today, absolute(y2026 - 1), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server().answer_with({c.answer});
        const std::size_t index = server().request_count();
        auto &d = start({.fake_time = at(c.local)});
        expect_first_exchange(d, server().wait_request(index, settle), c.expected);
    }
}

TEST_F(exchange, SilentServerKeepsTheDaemonPolling)
{
    server().answer_with({});
    auto &d = start();
    const auto first = server().wait_request(0, settle);
    ASSERT_TRUE(first);
    ASSERT_TRUE(server().wait_request(1, wait_ms() + interval_ms() + settle));
    ASSERT_TRUE(d.wait_sleeps(2, settle));
    // As the daemon's own sends saw it.
    const auto sends = d.sends();
    ASSERT_GE(sends.size(), 2U);
    const auto gap = sends[1] - sends[0];
    EXPECT_GE(gap, wait_ms() + interval_ms() - 100ms);
    EXPECT_LT(gap, wait_ms() + interval_ms() + 1500ms);
    EXPECT_TRUE(d.running());
    EXPECT_TRUE(d.steps().empty());
    EXPECT_TRUE(d.timex_calls().empty());
    EXPECT_EQ(d.err(), "");
    // Each timed-out exchange closed its socket.
    EXPECT_EQ(open_fds(d.pid()), (std::vector<int>{0, 1, 2}));
}

TEST_F(exchange, NoDescriptorLeftOpenAfterAnExchange)
{
    scripted_reply answer;
    answer.offset_s = 30;
    scripted_reply forged = answer;
    forged.wrong_originate = true;
    server().answer_with({forged, answer});
    auto &d = start({.fake_time = at(y2026)});
    ASSERT_TRUE(d.wait_sleeps(1, settle));
    EXPECT_EQ(d.steps().size(), 1U);
    EXPECT_EQ(open_fds(d.pid()), (std::vector<int>{0, 1, 2}));
}

TEST_F(exchange, RefusedPortEndsWithStatusTwo)
{
    // Nothing listens on the port: the receive fails with the ICMP error.
    auto &d = start({.fake_time = at(y2026)});
    expect_hard_failure(d, "kelvo_ntpdate: receive failed: Connection refused\n");
}

TEST_F(exchange, ServerAddressTheKernelWillNotConnectToEndsWithStatusTwo)
{
    // Loopback's broadcast address: connect() fails with EACCES.
    server();
    auto &d = start({.fake_time = at(y2026), .executable = test_build::broadcast_daemon_path});
    expect_hard_failure(d, "kelvo_ntpdate: cannot connect to 127.255.255.255: Permission denied\n");
}

TEST_F(exchange, SocketThatCannotBeCreatedEndsWithStatusTwo)
{
    struct case_t {
        int error;
        std::string message;
    };
    const case_t cases[] = {
        {EMFILE, "socket: Too many open files\n"},
        {EACCES, "socket: Permission denied\n"},
    };
    server();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        auto &d = start({.fake_time = at(y2026),
                         .extra_env = {"KELVO_FAIL_SOCKET=" + std::to_string(c.error)}});
        expect_hard_failure(d, c.message);
    }
}

TEST_F(exchange, ALookupsSystemErrorIsToldAsOneAndANumericAddressNeedsNoLookup)
{
    // A lookup that could not start (out of descriptors for its pipe, or out
    // of processes for its child) says so; a system call of the resolver that
    // failed in the child is told by its errno. A numeric address is read as
    // it is, with no lookup to start or fail. Were the lookup made after all,
    // it would ask the machine's name servers.
    if (getenv("KELVO_TEST_NETNS") == nullptr)
        GTEST_SKIP() << "needs a private network namespace (run as root)";
    struct case_t {
        std::string fault;
        std::string reason;
        bool not_started = true;
    };
    const case_t cases[] = {
        {"KELVO_FAIL_PIPE=" + std::to_string(EMFILE), "Too many open files"},
        {"KELVO_FAIL_FORK=" + std::to_string(EAGAIN), "Resource temporarily unavailable"},
        {"KELVO_FAIL_LOOKUP=" + std::to_string(EACCES), "Permission denied", false},
    };
    server();
    std::vector<std::string> every_fault;
    for (const auto &c : cases) {
        SCOPED_TRACE("host name, " + c.fault);
        every_fault.push_back(c.fault);
        auto &d = start({.fake_time = at(y2026),
                         .executable = test_build::named_daemon_path,
                         .extra_env = {c.fault}});
        expect_hard_failure(d, std::string("kelvo_ntpdate: cannot resolve ") +
                                   test_build::named_server +
                                   (c.not_started ? ": cannot start the lookup: " : ": ") +
                                   c.reason + "\n");
    }
    {
        SCOPED_TRACE("numeric address");
        const std::size_t base = server().request_count();
        auto &d = start({.fake_time = at(y2026), .extra_env = every_fault});
        ASSERT_TRUE(server().wait_request(base, settle));
        ASSERT_TRUE(d.wait_sleeps(1, settle));
        EXPECT_TRUE(d.running());
        EXPECT_EQ(d.err(), "");
    }
}

TEST_F(exchange, ANumericServerOfEitherFamilyTakesItsRepliesOnly)
{
    // The request goes out from the server's family. The daemon's socket,
    // connected, drops a datagram from another port, or from the other
    // family's loopback address to the daemon's port there; the genuine
    // reply after them counts.
    const std::int64_t local = y2026 + 1000;
    scripted_reply other_port;
    other_port.offset_s = 600;
    other_port.from_other_port = true;
    scripted_reply other_family;
    other_family.offset_s = 700;
    other_family.from_other_family = true;
    scripted_reply genuine;
    genuine.offset_s = 50;
    for (const auto &c : numeric_servers) {
        SCOPED_TRACE(c.name);
        fake_ntp_server &srv = c.family == AF_INET6 ? server6() : server();
        for (const bool genuine_follows : {false, true}) {
            SCOPED_TRACE(genuine_follows ? "then a genuine reply" : "alone");
            srv.answer_with(genuine_follows ? std::vector{other_port, other_family, genuine}
                                            : std::vector{other_port, other_family});
            const std::size_t index = srv.request_count();
            auto &d = start({.fake_time = at(local), .executable = c.executable});
            const auto request = srv.wait_request(index, settle);
            ASSERT_TRUE(request);
            EXPECT_EQ(request->family, c.family);
            EXPECT_EQ(request->length, packet_bytes);
            expect_first_exchange(d, request,
                                  genuine_follows ? std::optional{local + 50} : std::nullopt);
        }
    }
}

TEST_F(exchange, ArgumentsChangeNothing)
{
    scripted_reply answer;
    answer.offset_s = 7;
    server().answer_with({answer});
    auto &d = start({.fake_time = at(y2026), .args = {"--help", "-s", "ntp.example.org", "123"}});
    ASSERT_TRUE(d.wait_sleeps(1, settle));
    EXPECT_EQ(d.steps(), (std::vector<clock_step>{{y2026 + 7, 0}}));
    EXPECT_EQ(d.out(), "");
    EXPECT_EQ(d.err(), "");
}

TEST_F(exchange, ClockThatCannotBeSetIsReportedEachTryAndTheDaemonGoesOn)
{
    scripted_reply answer;
    answer.offset_s = 100;
    server().answer_with({answer});
    auto &d = start({.fake_time = at(y2026), .clock_refuses = true});
    ASSERT_TRUE(d.wait_sleeps(1, settle));
    const std::string line = "kelvo_ntpdate: cannot set the clock: Operation not permitted\n";
    EXPECT_EQ(d.err(), line);
    EXPECT_TRUE(d.steps().empty());
    // The clock stayed off, so the next exchange tries again.
    d.send_signal(SIGUSR1);
    ASSERT_TRUE(d.wait_sleeps(2, settle));
    EXPECT_EQ(d.err(), line + line);
    // A clock that was not set is not told synchronised: not even tried.
    EXPECT_TRUE(d.timex_calls().empty());
    EXPECT_TRUE(d.running());
}

TEST_F(exchange, StandardErrorThatIsAPipeGetsEachLineWholeOrNeverHoldsIt)
{
    scripted_reply answer;
    answer.offset_s = 100;
    const std::string line = "kelvo_ntpdate: cannot set the clock: Operation not permitted\n";
    {
        SCOPED_TRACE("a pipe that is read: each refused step's line arrives whole");
        server().answer_with({answer});
        auto &d = start({.fake_time = at(y2026), .clock_refuses = true, .output_through_pipes = true});
        ASSERT_TRUE(d.wait_sleeps(1, settle));
        EXPECT_TRUE(wait_until(settle, [&] { return d.err() == line; })) << d.err();
    }
    {
        // A stuck logger: every line finds the pipe full and is dropped, and
        // the exchanges, sleeps and the stop go on as usual.
        SCOPED_TRACE("a full pipe that nobody reads");
        server().answer_with({answer});
        auto &d = start({.fake_time = at(y2026), .clock_refuses = true, .stderr_to_full_pipe = true});
        ASSERT_TRUE(d.wait_sleeps(1, settle));
        d.send_signal(SIGUSR1);
        ASSERT_TRUE(d.wait_sleeps(2, settle));
        EXPECT_TRUE(d.steps().empty());
        d.send_signal(SIGTERM);
        EXPECT_EQ(d.wait_exit(settle), 1) << "killed by signal " << d.term_signal();
    }
}

TEST_F(exchange, KernelThatRefusesToBeToldIsReportedEachTryAndTheDaemonGoesOn)
{
    scripted_reply answer;
    answer.offset_s = 100;
    server().answer_with({answer});
    auto &d = start({.fake_time = at(y2026), .timex_fails = EINVAL});
    ASSERT_TRUE(d.wait_sleeps(1, settle));
    const std::string line = "kelvo_ntpdate: cannot mark the clock synchronised: Invalid argument\n";
    EXPECT_EQ(d.err(), line);
    EXPECT_EQ(d.steps(), (std::vector<clock_step>{{y2026 + 100, 0}}));
    // The step held: a reply that needs no step tells the kernel again.
    server().answer_with({scripted_reply{}});
    d.send_signal(SIGUSR1);
    ASSERT_TRUE(d.wait_sleeps(2, settle));
    EXPECT_EQ(d.err(), line + line);
    EXPECT_EQ(d.steps().size(), 1U);
    auto refused_first = told_synchronised(true), refused_second = told_synchronised(false);
    refused_first.refused = refused_second.refused = true;
    EXPECT_EQ(d.timex_calls(), (std::vector{refused_first, refused_second}));
    EXPECT_TRUE(d.running());
}

TEST_F(exchange, AReplyWaitThatReachesTheKernelsCeilingLeavesTheClockUnsynchronised)
{
    // The wait alone takes the bound on the clock's error to the kernel's
    // ceiling (16 s), which would count the clock unsynchronised a moment
    // later: it is told so at once, with the ceiling as the bound.
    scripted_reply answer;
    answer.offset_s = 100;
    server().answer_with({answer});
    auto &d = start({.fake_time = at(y2026), .executable = test_build::long_wait_daemon_path});
    ASSERT_TRUE(d.wait_sleeps(1, settle));
    EXPECT_EQ(d.steps(), (std::vector<clock_step>{{y2026 + 100, 0}}));
    EXPECT_EQ(d.timex_calls(),
              (std::vector<timex_call>{
                  {ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR, STA_UNSYNC, 16000000, 500000}}));
    EXPECT_EQ(d.err(), "");
}

TEST_F(name_lookup, AFailedLookupEndsWithStatusTwoAndSaysWhy)
{
    const auto bound = test_build::named_lookup_wait_s * 1s;
    const std::string too_long =
        "no answer within " + std::to_string(test_build::named_lookup_wait_s) + " s";
    // What the test does to a held lookup.
    enum class meanwhile { nothing, wake_signals, child_killed };
    struct case_t {
        fake_name_server::manner how;
        std::string reason;
        meanwhile during = meanwhile::nothing;
    };
    const case_t cases[] = {
        {fake_name_server::manner::no_such_name, "Name or service not known"},
        {fake_name_server::manner::server_failure, "Temporary failure in name resolution"},
        // The resolver's own retry over TCP would wait for good.
        {fake_name_server::manner::truncate_then_hold, too_long},
        // Wake signals: each interrupts the wait, which goes on for what is left of it.
        {fake_name_server::manner::truncate_then_hold, too_long, meanwhile::wake_signals},
        // A child that ends without answering is seen at once, not at the bound.
        {fake_name_server::manner::truncate_then_hold, "the lookup ended without an answer",
         meanwhile::child_killed},
    };
    server();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason + (c.during == meanwhile::wake_signals ? ", woken" : ""));
        const bool held = c.how == fake_name_server::manner::truncate_then_hold;
        fake_name_server names(c.how);
        const auto started = std::chrono::steady_clock::now();
        auto &d = start_named();
        // Only the held lookup lives long enough to be seen for sure.
        const pid_t child = held ? wait_child(d.pid(), settle).value_or(0) : 0;
        // The moment of the test's last act on the lookup.
        auto acted = started;
        if (c.during == meanwhile::wake_signals) {
            // Until shortly before the bound: a wait that began again at the
            // last signal would end a whole bound after it.
            while (std::chrono::steady_clock::now() - started < bound - 500ms &&
                   !d.wait_exit(200ms)) {
                d.send_signal(SIGUSR1);
                acted = std::chrono::steady_clock::now();
            }
        }
        if (c.during == meanwhile::child_killed) {
            ASSERT_GT(child, 0);
            (void)wait_until(settle, [&] { return names.held_connections() > 0; }, 1ms);
            acted = std::chrono::steady_clock::now();
            kill(child, SIGKILL);
        }
        (void)d.wait_exit(bound + settle); // its status: expect_hard_failure below
        const auto ended = std::chrono::steady_clock::now();
        const auto took = ended - started;
        expect_hard_failure(d, cannot_resolve(c.reason));
        EXPECT_GT(names.queries(), 0);
        EXPECT_LT(took, bound + 2s);
        if (held) {
            EXPECT_GT(names.held_connections(), 0);
            if (c.during == meanwhile::child_killed) {
                // Well before the bound, which ends it 2 s from the start.
                EXPECT_LT(ended - acted, std::chrono::milliseconds(bound) / 2);
            } else {
                EXPECT_GE(took, bound - 100ms);
            }
            if (c.during == meanwhile::wake_signals) {
                EXPECT_LT(ended - acted, bound - 500ms);
            }
            ASSERT_GT(child, 0);
            EXPECT_TRUE(wait_gone(child, settle));
        }
    }
}

TEST_F(name_lookup, TheFirstAddressInTheResolversOrderIsUsedOfEitherFamily)
{
    // The resolver sorts by RFC 6724, where ::1 comes before 127.0.0.1,
    // unless /etc/gai.conf says otherwise.
    const std::string name = test_build::named_server;
    const std::string prefer_ipv4 = "precedence ::ffff:0:0/96 100\n";
    struct case_t {
        const char *what;
        std::string hosts;
        std::string gai_conf;
        int family; // of the server asked
    };
    const case_t cases[] = {
        {"an IPv6 address only", "::1 " + name + "\n", "", AF_INET6},
        {"an IPv4 address only", "127.0.0.1 " + name + "\n", "", AF_INET},
        {"both, in the default order", "127.0.0.1 " + name + "\n::1 " + name + "\n", "", AF_INET6},
        {"both, IPv4 preferred", "::1 " + name + "\n127.0.0.1 " + name + "\n", prefer_ipv4, AF_INET},
    };
    if (!std::filesystem::exists("/etc/gai.conf"))
        GTEST_SKIP() << "no /etc/gai.conf to mount over";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        resolver_.hosts(c.hosts, c.gai_conf);
        fake_ntp_server &asked = c.family == AF_INET6 ? server6() : server();
        fake_ntp_server &other = c.family == AF_INET6 ? server() : server6();
        const std::size_t index = asked.request_count(), others = other.request_count();
        scripted_reply answer;
        answer.offset_s = 50;
        asked.answer_with({answer});
        auto &d = start({.fake_time = at(y2026 + 1000), .executable = test_build::named_daemon_path});
        const auto request = asked.wait_request(index, settle);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->family, c.family);
        expect_first_exchange(d, request, y2026 + 1050);
        // Answered at the first address: one request, and none to the other.
        EXPECT_EQ(asked.request_count(), index + 1);
        EXPECT_EQ(other.request_count(), others);
    }
}

TEST_F(name_lookup, AFirstAddressThatFailsOrIsSilentLeavesOneTryAtTheOtherFamily)
{
    // The name has ::1 and 127.0.0.1. The exchange tries the other family's
    // address once when the first one refuses the port or does not answer
    // within the wait, with a wait of its own; the last try decides.
    const std::string name = test_build::named_server;
    const std::string both = "127.0.0.1 " + name + "\n::1 " + name + "\n";
    const std::string prefer_ipv4 = "precedence ::ffff:0:0/96 100\n";
    enum class listener { nothing, silent, answering }; // at an address
    struct case_t {
        const char *what;
        std::string gai_conf;
        listener v6, v4;
        int first_family;
    };
    const case_t cases[] = {
        {"::1 refuses, 127.0.0.1 answers", "", listener::nothing, listener::answering, AF_INET6},
        {"127.0.0.1 refuses, ::1 answers", prefer_ipv4, listener::answering, listener::nothing, AF_INET},
        {"::1 is silent, 127.0.0.1 answers", "", listener::silent, listener::answering, AF_INET6},
        {"127.0.0.1 is silent, ::1 answers", prefer_ipv4, listener::answering, listener::silent, AF_INET},
        {"both refuse", "", listener::nothing, listener::nothing, AF_INET6},
        {"both are silent", "", listener::silent, listener::silent, AF_INET6},
    };
    if (!std::filesystem::exists("/etc/gai.conf"))
        GTEST_SKIP() << "no /etc/gai.conf to mount over";
    const std::int64_t local = y2026 + 1000;
    scripted_reply answer;
    answer.offset_s = 50;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        resolver_.hosts(both, c.gai_conf);
        // Servers of this case alone: where nothing listens, the port is refused.
        std::optional<fake_ntp_server> v6, v4;
        if (c.v6 != listener::nothing)
            v6.emplace(test_build::port, AF_INET6);
        if (c.v4 != listener::nothing)
            v4.emplace(test_build::port, AF_INET);
        if (v6)
            v6->answer_with(c.v6 == listener::answering ? std::vector{answer} : std::vector<scripted_reply>{});
        if (v4)
            v4->answer_with(c.v4 == listener::answering ? std::vector{answer} : std::vector<scripted_reply>{});
        auto &d = start({.fake_time = at(local), .executable = test_build::named_daemon_path});
        if (c.v6 == listener::nothing && c.v4 == listener::nothing) {
            // As with one address: the failure, said once.
            expect_hard_failure(d, "kelvo_ntpdate: receive failed: Connection refused\n");
            continue;
        }
        ASSERT_TRUE(d.wait_sleeps(1, wait_ms() * 2 + settle));
        const bool answered = c.v6 == listener::answering || c.v4 == listener::answering;
        if (answered) {
            EXPECT_EQ(d.steps(), (std::vector<clock_step>{{local + answer.offset_s, 0}}));
            EXPECT_EQ(d.timex_calls(), std::vector{told_synchronised(true)});
        } else {
            EXPECT_TRUE(d.steps().empty());
            EXPECT_TRUE(d.timex_calls().empty());
        }
        EXPECT_TRUE(d.running());
        EXPECT_EQ(d.err(), "");
        // One request to each address that listens, and two sends in all.
        if (v6) {
            EXPECT_EQ(v6->request_count(), 1U);
        }
        if (v4) {
            EXPECT_EQ(v4->request_count(), 1U);
        }
        const auto sends = d.sends();
        ASSERT_EQ(sends.size(), 2U);
        // After a silent first address, the second try comes after a whole
        // wait, and has a whole wait of its own.
        const listener first = c.first_family == AF_INET6 ? c.v6 : c.v4;
        if (first == listener::silent) {
            EXPECT_GE(sends[1] - sends[0], wait_ms() - 100ms);
            EXPECT_LT(sends[1] - sends[0], wait_ms() + 500ms);
        }
        if (!answered) {
            EXPECT_GE(d.sleep_starts().front() - sends[1], wait_ms() - 100ms);
        }
    }
}

TEST_F(name_lookup, AWakeSignalThatEndsTheFirstWaitEndsTheExchange)
{
    // As with one address, the signal is no answer this time: the other
    // family's address, which would answer, is not tried.
    const std::string name = test_build::named_server;
    resolver_.hosts("127.0.0.1 " + name + "\n::1 " + name + "\n", "");
    server6().answer_with({});
    server().answer_with({scripted_reply{}});
    auto &d = start({.executable = test_build::named_daemon_path});
    ASSERT_TRUE(server6().wait_request(0, settle));
    ASSERT_TRUE(wait_until(wait_ms(), [&] { return blocked_in_poll(d.pid()); }, 1ms));
    d.send_signal(SIGUSR1);
    ASSERT_TRUE(d.wait_sleeps(1, settle));
    EXPECT_EQ(d.sends().size(), 1U);
    EXPECT_EQ(server().request_count(), 0U);
    EXPECT_TRUE(d.timex_calls().empty());
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.err(), "");
}

TEST_F(name_lookup, AnIPv6AddressIsTakenWholeFromTheLookup)
{
    // Cut to an IPv4 address's size on its way from the lookup, fd00::123
    // would read fd00::, which nothing has (::1 would read ::, which Linux
    // takes for loopback, and hide the cut).
    const char *const address = "fd00::123";
    address_on_loopback added(address);
    fake_ntp_server there(test_build::port, AF_INET6, address);
    resolver_.hosts(std::string(address) + " " + test_build::named_server + "\n", "");
    scripted_reply answer;
    answer.offset_s = 50;
    there.answer_with({answer});
    auto &d = start({.fake_time = at(y2026 + 1000), .executable = test_build::named_daemon_path});
    const auto request = there.wait_request(0, settle);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->family, AF_INET6);
    expect_first_exchange(d, request, y2026 + 1050);
}

TEST_F(name_lookup, WakeSignalsDuringALookupNeitherEndNorFailIt)
{
    // Sent to the daemon and to its lookup both, as a signal to the whole
    // service is.
    fake_name_server names(fake_name_server::manner::slow_answer);
    server().answer_with({scripted_reply{}});
    auto &d = start_named();
    const auto child = wait_child(d.pid(), settle);
    ASSERT_TRUE(child);
    for (const int sig : {SIGUSR1, SIGUSR2}) {
        d.send_signal(sig);
        kill(*child, sig);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(server().wait_request(0, settle));
    ASSERT_TRUE(d.wait_sleeps(1, settle));
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.err(), "");
    EXPECT_TRUE(children_of(d.pid()).empty());
    EXPECT_EQ(open_fds(d.pid()), (std::vector<int>{0, 1, 2}));
}

TEST_F(name_lookup, TheDaemonReapsItsLookupAndKillsItOnlyBeforeWhateverSIGCHLDItInherits)
{
    // A parent that ignores SIGCHLD leaves it ignored across exec: the kernel
    // would then reap the child the moment it ends, and a kill after that
    // could hit whatever process has taken its number. The daemon's own
    // waitpid must reap the child, and any kill must come before it.
    server().answer_with({scripted_reply{}});
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGCHLD ignored by the parent" : "SIGCHLD at its default");
        for (const bool answered : {true, false}) {
            SCOPED_TRACE(answered ? "answered" : "ended from outside without an answer");
            fake_name_server names(answered ? fake_name_server::manner::slow_answer
                                            : fake_name_server::manner::truncate_then_hold);
            auto &d = start({.executable = test_build::named_daemon_path,
                             .ignored_signals = ignored ? std::vector{SIGCHLD} : std::vector<int>{}});
            const auto child = wait_child(d.pid(), settle);
            ASSERT_TRUE(child);
            const std::string pid = std::to_string(*child);
            std::vector<std::string> expected = {"waitpid " + pid + " " + pid};
            if (answered) {
                ASSERT_TRUE(d.wait_sleeps(1, settle));
                EXPECT_TRUE(d.running());
                EXPECT_EQ(d.err(), "");
            } else {
                // Held in the resolver, then killed as the OOM killer would:
                // the pipe closes with no answer.
                (void)wait_until(settle, [&] { return names.held_connections() > 0; }, 1ms);
                ASSERT_GT(names.held_connections(), 0);
                ASSERT_EQ(kill(*child, SIGKILL), 0);
                expect_hard_failure(d, cannot_resolve("the lookup ended without an answer"));
                // Sent to the zombie, still the daemon's: it succeeds and harms nobody.
                expected.insert(expected.begin(), "kill " + pid + " " + std::to_string(SIGKILL) + " 0");
            }
            std::vector<std::string> calls;
            for (const auto &line : d.clock_log())
                if (line.rfind("kill ", 0) == 0 || line.rfind("waitpid ", 0) == 0)
                    calls.push_back(line);
            EXPECT_EQ(calls, expected);
        }
    }
}

TEST_F(name_lookup, StopSignalsDuringALookupEndItWithStatusOne)
{
    fake_name_server names(fake_name_server::manner::truncate_then_hold);
    server();
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        auto &d = start_named();
        const auto child = wait_child(d.pid(), settle);
        ASSERT_TRUE(child);
        // Held in the resolver's read of the TCP answer.
        (void)wait_until(settle, [&] { return names.held_connections() > 0; }, 1ms);
        ASSERT_GT(names.held_connections(), 0);
        d.send_signal(sig);
        EXPECT_EQ(d.wait_exit(settle), 1);
        EXPECT_FALSE(std::filesystem::exists(pid_path()));
        EXPECT_EQ(d.err(), "");
        // Nothing of it is left running.
        EXPECT_TRUE(wait_gone(*child, settle));
    }
}

TEST_F(name_lookup, AChildWhoseDaemonEndedBeforeItWasTiedToItAsksNoOne)
{
    // The daemon is killed in the window between the fork and the child's
    // PR_SET_PDEATHSIG, which the interception holds open: no death signal
    // comes, and the child, whose parent is now this test, must end unasked.
    orphans_adopted here;
    fake_name_server names(fake_name_server::manner::no_such_name);
    server();
    auto &d = start({.executable = test_build::named_daemon_path,
                     .extra_env = {"KELVO_SLOW_PDEATHSIG=2000"}});
    here.orphan = wait_child(d.pid(), settle).value_or(0);
    ASSERT_GT(here.orphan, 0);
    ASSERT_TRUE(wait_until(settle, [&] {
        const auto log = d.clock_log();
        return std::find(log.begin(), log.end(), "late pdeathsig") != log.end();
    }));
    d.send_signal(SIGKILL);
    EXPECT_EQ(d.wait_exit(settle), std::nullopt);
    int status = 0;
    ASSERT_TRUE(wait_until(settle, [&] {
        return waitpid(here.orphan, &status, WNOHANG) == here.orphan;
    }));
    here.orphan = 0;
    // Not killed: it was not yet tied to the daemon when the daemon went.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(names.queries(), 0);
    EXPECT_EQ(server().request_count(), 0U);
}
