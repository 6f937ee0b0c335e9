// The daemon against the fake server: what it sends, when it steps, what it
// refuses, and how it ends.
#include "daemon_fixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <fstream>
#include <sys/timex.h>

namespace {

std::vector<unsigned char> bytes_of(const ntp_packet &packet)
{
    std::vector<unsigned char> bytes(packet_bytes);
    std::memcpy(bytes.data(), packet.data(), packet_bytes);
    return bytes;
}

std::string fake_time(std::int64_t sec, int usec = 0)
{
    return std::to_string(sec) + "." + std::to_string(usec);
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
    std::vector<std::string> kinds;
    for (const auto &line : d.clock_log()) {
        const std::string kind = line.substr(0, line.find(' '));
        if (kind != "time" && kind != "sleep")
            kinds.push_back(kind);
    }
    return kinds;
}

// The first exchange's outcome: one step to `expected`; or, with nullopt, no
// step and the reply wait waited out to its end, as for any dropped reply.
void expect_first_exchange(daemon_process &d, const std::optional<received_request> &request,
                           std::optional<std::int64_t> expected)
{
    ASSERT_TRUE(request);
    ASSERT_TRUE(d.wait_sleeps(1, 5s));
    if (expected) {
        EXPECT_EQ(d.steps(), (std::vector<clock_step>{{*expected, 0}}));
        EXPECT_EQ(d.timex_calls(), std::vector{told_synchronised(true)});
    } else {
        EXPECT_TRUE(d.steps().empty());
        EXPECT_TRUE(d.timex_calls().empty());
        EXPECT_GE(std::chrono::steady_clock::now() - request->at,
                  std::chrono::seconds(test_build::reply_wait_s) - 100ms);
    }
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.err(), "");
}

} // namespace

TEST_F(exchange, GuardsAreInPlace)
{
    server();
    auto &d = start();
    ASSERT_TRUE(d.wait_sleeps(1, 5s));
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
    start(fake_time(0, 500000));
    const auto request = server().wait_request(0, 5s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->length, packet_bytes);
    std::vector<unsigned char> expected = {0x1B, 0x00, 0x04, 0xFA, 0x00, 0x01, 0x00, 0x00,
                                           0x00, 0x01, 0x00, 0x00};
    expected.resize(40, 0);
    for (const unsigned char b : {0x83, 0xAA, 0x7E, 0x80, 0x7F, 0xFF, 0xFF, 0xFA})
        expected.push_back(b);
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
            auto &d = start(fake_time(local, 700000));
            ASSERT_TRUE(d.wait_sleeps(1, 5s));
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

TEST_F(exchange, RepliesOfEveryAcceptedKindStepTheClock)
{
    struct case_t {
        const char *name;
        int usec; // of the frozen local clock, echoed in the transmit fraction
        void (*vary)(scripted_reply &);
    };
    const case_t cases[] = {
        {"leap warning 1", 0, [](scripted_reply &s) { s.leap = 1; }},
        {"leap warning 2", 0, [](scripted_reply &s) { s.leap = 2; }},
        {"version 4", 0, [](scripted_reply &s) { s.version = 4; }},
        {"stratum 1", 0, [](scripted_reply &s) { s.stratum = 1; }},
        {"stratum 15", 0, [](scripted_reply &s) { s.stratum = 15; }},
        {"transmit fraction 0", 0, [](scripted_reply &) {}},
        {"transmit fraction set", 250000, [](scripted_reply &) {}},
    };
    const std::int64_t local = y2026 + 1000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_reply answer;
        answer.offset_s = 100;
        c.vary(answer);
        server().answer_with({answer});
        auto &d = start(fake_time(local, c.usec));
        ASSERT_TRUE(d.wait_sleeps(1, 5s));
        EXPECT_EQ(d.steps(), (std::vector<clock_step>{{local + 100, 0}}));
        EXPECT_EQ(d.timex_calls(), std::vector{told_synchronised(true)});
        EXPECT_TRUE(d.running());
    }
}

TEST_F(exchange, InvalidRepliesAreDiscardedUntilTheWaitEnds)
{
    struct case_t {
        const char *name;
        void (*spoil)(scripted_reply &);
    };
    const case_t cases[] = {
        {"client mode", [](scripted_reply &s) { s.mode = 3; }},
        {"broadcast mode", [](scripted_reply &s) { s.mode = 5; }},
        {"leap alarm", [](scripted_reply &s) { s.leap = 3; }},
        {"kiss-o'-death", [](scripted_reply &s) { s.stratum = 0; }},
        {"stratum 16", [](scripted_reply &s) { s.stratum = 16; }},
        {"zero transmit", [](scripted_reply &s) { s.zero_transmit = true; }},
        {"wrong originate", [](scripted_reply &s) { s.wrong_originate = true; }},
        {"wrong originate seconds", [](scripted_reply &s) { s.wrong_originate_seconds = true; }},
        {"from another port", [](scripted_reply &s) { s.from_other_port = true; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_reply answer;
        answer.offset_s = 100;
        c.spoil(answer);
        server().answer_with({answer, answer, answer});
        auto &d = start(fake_time(y2026 + 1000));
        const auto request = server().wait_request(server().request_count(), 5s);
        ASSERT_TRUE(d.wait_sleeps(1, 5s));
        // The daemon waited out the full reply wait, then went on quietly.
        EXPECT_GE(std::chrono::steady_clock::now() - request->at, wait_ms() - 100ms);
        EXPECT_TRUE(d.steps().empty());
        EXPECT_TRUE(d.timex_calls().empty());
        EXPECT_TRUE(d.running());
        EXPECT_EQ(d.err(), "");
    }
}

TEST_F(exchange, InvalidRepliesSpreadOverTheWaitDoNotStretchIt)
{
    // A stream of forged datagrams, one every 200 ms from the request on, to
    // three times the wait: only one deadline from the send ends it in time.
    void (*const spoil[])(scripted_reply &) = {
        [](scripted_reply &s) { s.wrong_originate = true; },
        [](scripted_reply &s) { s.mode = 3; },
        [](scripted_reply &s) { s.stratum = 0; },
        [](scripted_reply &s) { s.leap = 3; },
        [](scripted_reply &s) { s.zero_transmit = true; },
    };
    std::vector<scripted_reply> stream;
    for (auto at = 200ms; at <= wait_ms() * 3; at += 200ms) {
        scripted_reply forged;
        forged.offset_s = 100;
        forged.delay = at;
        spoil[stream.size() % std::size(spoil)](forged);
        stream.push_back(forged);
    }
    server().answer_with(stream);
    auto &d = start(fake_time(y2026 + 1000));
    const auto request = server().wait_request(0, 5s);
    ASSERT_TRUE(request);
    ASSERT_TRUE(d.wait_sleeps(1, wait_ms() * 3 + 5s));
    const auto waited = std::chrono::steady_clock::now() - request->at;
    EXPECT_GE(waited, wait_ms() - 100ms);
    EXPECT_LT(waited, wait_ms() + 500ms);
    EXPECT_TRUE(d.steps().empty());
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.err(), "");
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
    auto &d = start(fake_time(local));
    ASSERT_TRUE(d.wait_sleeps(1, 5s));
    EXPECT_EQ(d.steps(), (std::vector<clock_step>{{local + 50, 0}}));
}

TEST_F(exchange, LongDatagramIsCutTo48Bytes)
{
    scripted_reply answer;
    answer.offset_s = 10;
    answer.length = 200;
    server().answer_with({answer});
    auto &d = start(fake_time(y2026));
    ASSERT_TRUE(d.wait_sleeps(1, 5s));
    EXPECT_EQ(d.steps(), (std::vector<clock_step>{{y2026 + 10, 0}}));
    EXPECT_TRUE(d.running());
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
    const std::int64_t y2099 = 4070908800; // 2099-01-01, a corrupted RTC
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
        auto &d = start(fake_time(c.local));
        expect_first_exchange(d, server().wait_request(server().request_count(), 5s),
                              c.expected);
    }
}

TEST_F(exchange, ShortDatagramsAreDroppedAndAGenuineReplyStillCounts)
{
    for (const std::size_t length : {std::size_t{0}, std::size_t{20}, std::size_t{47}}) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        scripted_reply forged;
        forged.offset_s = 500;
        forged.length = length;
        scripted_reply genuine;
        genuine.offset_s = 50;
        for (const bool genuine_follows : {false, true}) {
            SCOPED_TRACE(genuine_follows ? "then a genuine reply" : "alone");
            server().answer_with(genuine_follows ? std::vector{forged, forged, genuine}
                                                 : std::vector{forged, forged});
            auto &d = start(fake_time(y2026));
            expect_first_exchange(d, server().wait_request(server().request_count(), 5s),
                                  genuine_follows ? std::optional(y2026 + 50) : std::nullopt);
        }
    }
}

TEST_F(exchange, SilentServerKeepsTheDaemonPolling)
{
    server().answer_with({});
    auto &d = start();
    const auto first = server().wait_request(0, 5s);
    ASSERT_TRUE(first);
    const auto second = server().wait_request(1, wait_ms() + interval_ms() + 5s);
    ASSERT_TRUE(second);
    const auto gap = second->at - first->at;
    EXPECT_GE(gap, wait_ms() + interval_ms() - 100ms);
    EXPECT_LT(gap, wait_ms() + interval_ms() + 1500ms);
    ASSERT_TRUE(d.wait_sleeps(2, 5s));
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
    auto &d = start(fake_time(y2026));
    ASSERT_TRUE(d.wait_sleeps(1, 5s));
    EXPECT_EQ(d.steps().size(), 1U);
    EXPECT_EQ(open_fds(d.pid()), (std::vector<int>{0, 1, 2}));
}

TEST_F(exchange, RefusedPortEndsWithStatusTwo)
{
    // Nothing listens on the port: the receive fails with the ICMP error.
    auto &d = start(fake_time(y2026));
    EXPECT_EQ(d.wait_exit(5s), 2);
    EXPECT_EQ(d.err(), "kelvo_ntpdate: receive failed: Connection refused\n");
    EXPECT_EQ(d.out(), "");
    EXPECT_TRUE(d.steps().empty());
    EXPECT_FALSE(std::filesystem::exists(pid_path()));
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
        launch_options options;
        options.extra_env = {"KELVO_FAIL_SOCKET=" + std::to_string(c.error)};
        auto &d = start_with(options, fake_time(y2026));
        EXPECT_EQ(d.wait_exit(5s), 2);
        EXPECT_EQ(d.err(), c.message);
        EXPECT_EQ(d.out(), "");
        EXPECT_TRUE(d.steps().empty());
        EXPECT_EQ(server().request_count(), 0U);
        EXPECT_FALSE(std::filesystem::exists(pid_path()));
    }
}

TEST_F(exchange, UnresolvableNameEndsWithStatusTwo)
{
    // Resolving an unknown name would ask the machine's DNS server; only a
    // private network namespace keeps that query on this machine.
    if (getenv("KELVO_TEST_NETNS") == nullptr)
        GTEST_SKIP() << "needs a private network namespace (run as root)";
    auto &d = start("", {}, test_build::unresolvable_daemon_path);
    EXPECT_EQ(d.wait_exit(30s), 2);
    EXPECT_EQ(d.err(), "kelvo_ntpdate: cannot resolve kelvo-no-such-host.invalid\n");
    EXPECT_TRUE(d.steps().empty());
    EXPECT_FALSE(std::filesystem::exists(pid_path()));
}

TEST_F(exchange, ArgumentsChangeNothing)
{
    scripted_reply answer;
    answer.offset_s = 7;
    server().answer_with({answer});
    auto &d = start(fake_time(y2026), {"--help", "-s", "ntp.example.org", "123"});
    ASSERT_TRUE(d.wait_sleeps(1, 5s));
    EXPECT_EQ(d.steps(), (std::vector<clock_step>{{y2026 + 7, 0}}));
    EXPECT_EQ(d.out(), "");
    EXPECT_EQ(d.err(), "");
}

TEST_F(exchange, ClockThatCannotBeSetIsReportedEachTryAndTheDaemonGoesOn)
{
    scripted_reply answer;
    answer.offset_s = 100;
    server().answer_with({answer});
    launch_options options;
    options.clock_refuses = true;
    auto &d = start_with(options, fake_time(y2026));
    ASSERT_TRUE(d.wait_sleeps(1, 5s));
    const std::string line = "kelvo_ntpdate: cannot set the clock: Operation not permitted\n";
    EXPECT_EQ(d.err(), line);
    EXPECT_TRUE(d.steps().empty());
    // The clock stayed off, so the next exchange tries again.
    d.send_signal(SIGUSR1);
    ASSERT_TRUE(d.wait_sleeps(2, 5s));
    EXPECT_EQ(d.err(), line + line);
    // A clock that was not set is not told synchronised: not even tried.
    EXPECT_TRUE(d.timex_calls().empty());
    EXPECT_TRUE(d.running());
}

TEST_F(exchange, KernelThatRefusesToBeToldIsReportedEachTryAndTheDaemonGoesOn)
{
    scripted_reply answer;
    answer.offset_s = 100;
    server().answer_with({answer});
    launch_options options;
    options.timex_fails = EINVAL;
    auto &d = start_with(options, fake_time(y2026));
    ASSERT_TRUE(d.wait_sleeps(1, 5s));
    const std::string line = "kelvo_ntpdate: cannot mark the clock synchronised: Invalid argument\n";
    EXPECT_EQ(d.err(), line);
    EXPECT_EQ(d.steps(), (std::vector<clock_step>{{y2026 + 100, 0}}));
    // The step held: a reply that needs no step tells the kernel again.
    server().answer_with({scripted_reply{}});
    d.send_signal(SIGUSR1);
    ASSERT_TRUE(d.wait_sleeps(2, 5s));
    EXPECT_EQ(d.err(), line + line);
    EXPECT_EQ(d.steps().size(), 1U);
    auto refused_first = told_synchronised(true), refused_second = told_synchronised(false);
    refused_first.refused = refused_second.refused = true;
    EXPECT_EQ(d.timex_calls(), (std::vector{refused_first, refused_second}));
    EXPECT_TRUE(d.running());
}
