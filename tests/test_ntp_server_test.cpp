// The standalone test server (test_ntp_server) does what the demo and the
// systemd stages take it to do. It runs under the clock interception with a
// frozen wall clock: a server that reads the wall clock serves that second
// every time, one counted from its start serves it plus the time run since.
#include "daemon_harness.h"
#include "ntp_packet.h"
#include "unique_fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr std::int64_t frozen_unix = 1900000000; // 2030-03-17, past the era floor
// What comes at once, and at most the delay the tests give the server on top.
constexpr auto reply_timeout = settle + 1s;

// A port that was free a moment ago.
std::uint16_t free_port()
{
    const unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

struct answer {
    std::int64_t served_unix;
    std::chrono::milliseconds after;
};

// One request to ADDRESS (IPv4 or IPv6) and PORT; the reply's transmit second
// and how long it took.
std::optional<answer> ask(const char *address, std::uint16_t port)
{
    sockaddr_in6 v6{};
    sockaddr_in v4{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = v4.sin_port = htons(port);
    v4.sin_family = AF_INET;
    const bool ipv6 = inet_pton(AF_INET6, address, &v6.sin6_addr) == 1;
    if (!ipv6)
        inet_pton(AF_INET, address, &v4.sin_addr);
    const unique_fd fd(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const auto *sa = ipv6 ? reinterpret_cast<const sockaddr *>(&v6) : reinterpret_cast<const sockaddr *>(&v4);
    if (connect(fd.get(), sa, ipv6 ? sizeof v6 : sizeof v4) != 0)
        return std::nullopt;
    const ntp_packet request = build_request(frozen_unix, 123456);
    const auto sent = std::chrono::steady_clock::now();
    if (send(fd.get(), request.data(), packet_bytes, 0) != static_cast<ssize_t>(packet_bytes))
        return std::nullopt;
    pollfd p{fd.get(), POLLIN, 0};
    ntp_packet reply{};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(reply_timeout).count())) != 1 ||
        recv(fd.get(), reply.data(), packet_bytes, 0) != static_cast<ssize_t>(packet_bytes))
        return std::nullopt;
    EXPECT_EQ(check_reply(reply, packet_bytes, request), reply_verdict::valid);
    return answer{ntp_to_unix(ntohl(reply[word_transmit_sec])),
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - sent)};
}

// The server's output lines that start with WORD.
std::vector<std::string> lines(const std::string &out, const std::string &word)
{
    std::vector<std::string> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(word + " ", 0) == 0)
            found.push_back(line);
    return found;
}

// Ends and reaps, on every way out, whatever child this process still has:
// the forked server, which a subreaper inherits, even when it never said its PID.
struct children_reaper {
    ~children_reaper()
    {
        std::vector<pid_t> children;
        for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::istringstream in(read_file(task.path() / "children"));
            for (pid_t pid; in >> pid;)
                children.push_back(pid);
        }
        for (const pid_t pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// CLOCK_MONOTONIC now, the clock of the server's stamps (the interception
// passes it as it is where no suspend is simulated).
std::chrono::microseconds monotonic_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) +
           std::chrono::microseconds(now.tv_nsec / 1000);
}

// The stamp of a "reply ADDRESS MONOTONIC_US SERVED" line.
std::chrono::microseconds stamp_of(const std::string &reply)
{
    std::istringstream in(reply);
    std::string word, address;
    long long us = 0;
    in >> word >> address >> us;
    return std::chrono::microseconds(us);
}

// The whole seconds of `d`, rounded down or up.
std::int64_t floor_s(std::chrono::microseconds d) { return std::chrono::floor<std::chrono::seconds>(d).count(); }
std::int64_t ceil_s(std::chrono::microseconds d) { return std::chrono::ceil<std::chrono::seconds>(d).count(); }

// The server's lines that start with WORD, once there are `count` of them, or
// those there are when the wait runs out. It logs a reply once it has sent
// it: the line may come after the datagram.
std::vector<std::string> wait_lines(const daemon_process &server, const std::string &word,
                                    std::size_t count)
{
    std::vector<std::string> found;
    (void)wait_until(reply_timeout, [&] {
        found = lines(server.out(), word);
        return found.size() >= count;
    }, 10ms);
    return found;
}

bool wait_listening(const daemon_process &server, std::size_t addresses)
{
    return wait_lines(server, "listening", addresses).size() >= addresses;
}

struct clock_case {
    const char *name;
    std::vector<std::string> mode;
    bool counts; // the served time runs from the start, or stays frozen
    friend void PrintTo(const clock_case &c, std::ostream *os) { *os << c.name; }
};

class served_clock : public ::testing::TestWithParam<clock_case> {};

TEST_P(served_clock, follows_the_wall_clock_or_counts_from_its_start)
{
    const temp_dir work;
    const std::uint16_t port = free_port();
    std::vector<std::string> args = {"--port", std::to_string(port), "--offset", "-3600"};
    args.insert(args.end(), GetParam().mode.begin(), GetParam().mode.end());
    const auto spawned = monotonic_now();
    daemon_process server(work.path(), {.fake_time = at(frozen_unix),
                                        .args = args,
                                        .executable = test_build::server_path});
    ASSERT_TRUE(wait_listening(server, 1)) << server.err();

    const auto first = ask("127.0.0.1", port);
    ASSERT_TRUE(first);
    std::this_thread::sleep_for(1500ms);
    const auto second = ask("127.0.0.1", port);
    ASSERT_TRUE(second);
    const auto replies = wait_lines(server, "reply", 2);
    ASSERT_EQ(replies.size(), 2U) << server.out();
    EXPECT_TRUE(replies[1].ends_with(" " + std::to_string(second->served_unix))) << replies[1];

    // Judged by the server's own stamps, each taken just after it read the
    // time it served: how late the test got to ask moves the served times,
    // and the bounds with them. Counted from its start, a time has run for
    // no longer than since the spawn, and advances by the whole seconds
    // between the two stamps, rounded one way or the other.
    const auto first_at = stamp_of(replies[0]), second_at = stamp_of(replies[1]);
    const auto run = GetParam().counts ? first_at - spawned : 0us;
    EXPECT_GE(first->served_unix, frozen_unix - 3600);
    EXPECT_LE(first->served_unix, frozen_unix - 3600 + floor_s(run));
    const auto between = second_at - first_at;
    EXPECT_GE(between, 1500ms); // the test's own sleep lies between them
    const std::int64_t advance = second->served_unix - first->served_unix;
    EXPECT_GE(advance, GetParam().counts ? floor_s(between - 10ms) : 0);
    EXPECT_LE(advance, GetParam().counts ? ceil_s(between + 10ms) : 0);
    const auto requests = lines(server.out(), "request");
    ASSERT_EQ(requests.size(), 2U) << server.out();
    EXPECT_TRUE(requests[0].ends_with(" 48 " + std::to_string(frozen_unix) + " 123456"))
        << requests[0];
}

INSTANTIATE_TEST_SUITE_P(modes, served_clock,
                         ::testing::Values(clock_case{"now", {}, false},
                                           clock_case{"from_start", {"--from-start"}, true}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// As a Type=forking service runs it: the parent ends once every address is
// bound, of either family, and the child answers on each, every reply held
// back by the delay.
TEST(test_server, forks_once_bound_and_answers_each_address_after_the_delay)
{
    // The forked server becomes this test's child, to be reaped here.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const children_reaper reaper;
    const temp_dir work;
    const std::uint16_t port = free_port();
    daemon_process parent(work.path(),
                          {.args = {"--port", std::to_string(port), "--listen", "127.0.0.1",
                                    "--listen", "127.0.0.2", "--listen", "::1", "--delay", "300",
                                    "--fork"},
                           .executable = test_build::server_path});
    ASSERT_EQ(parent.wait_exit(reply_timeout), 0) << parent.err();
    const auto forked = lines(parent.out(), "forked");
    ASSERT_EQ(forked.size(), 1U) << parent.out();
    EXPECT_GT(std::stoi(forked[0].substr(7)), 0) << forked[0];
    const auto listening = lines(parent.out(), "listening");
    ASSERT_EQ(listening.size(), 3U) << parent.out();
    EXPECT_TRUE(listening[2].starts_with("listening [::1]:" + std::to_string(port) + " "))
        << listening[2];

    for (const char *address : {"127.0.0.1", "127.0.0.2", "::1"}) {
        const auto reply = ask(address, port);
        ASSERT_TRUE(reply) << address;
        EXPECT_GE(reply->after, 300ms) << address;
    }
    const auto replies = wait_lines(parent, "reply", 3);
    ASSERT_EQ(replies.size(), 3U) << parent.out();
    EXPECT_TRUE(replies[1].starts_with("reply 127.0.0.2 ")) << replies[1];
    EXPECT_TRUE(replies[2].starts_with("reply ::1 ")) << replies[2];
}

// One request on a connected socket: the error its receive ends with, or 0
// when a reply came.
int receive_error(const char *address, std::uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    const unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const ntp_packet request = build_request(frozen_unix, 0);
    if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0 ||
        send(fd.get(), request.data(), packet_bytes, 0) != static_cast<ssize_t>(packet_bytes))
        return -1;
    pollfd p{fd.get(), POLLIN, 0};
    ntp_packet reply{};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(reply_timeout).count())) != 1)
        return -1;
    return recv(fd.get(), reply.data(), packet_bytes, 0) < 0 ? errno : 0;
}

// What the guests' checks of a lasting hard failure take: every request
// refused by the kernel, as a client's receive sees it, and each one logged,
// those to another port not; then, the refusal over, answers.
TEST(test_server, refuses_the_port_for_a_while_logging_each_request_then_answers)
{
    const temp_dir work;
    const std::uint16_t port = free_port();
    const std::uint16_t other_port = free_port();
    daemon_process server(work.path(), {.args = {"--port", std::to_string(port), "--refuse-for", "2"},
                                        .executable = test_build::server_path});
    ASSERT_EQ(wait_lines(server, "refusing", 1).size(), 1U) << server.err();
    EXPECT_EQ(receive_error("127.0.0.1", port), ECONNREFUSED);
    EXPECT_EQ(receive_error("127.0.0.1", other_port), ECONNREFUSED);
    EXPECT_EQ(receive_error("127.0.0.1", port), ECONNREFUSED);
    const auto refused = wait_lines(server, "refused", 2);
    ASSERT_EQ(refused.size(), 2U) << server.out();
    EXPECT_TRUE(refused[0].starts_with("refused 127.0.0.1 ") && refused[0].ends_with(" 48"))
        << refused[0];
    ASSERT_TRUE(wait_listening(server, 1)) << server.out();
    EXPECT_EQ(lines(server.out(), "answering").size(), 1U) << server.out();
    EXPECT_TRUE(ask("127.0.0.1", port)) << server.out();
    EXPECT_EQ(lines(server.out(), "refused").size(), 2U) << server.out();
}

TEST(test_server, refuses_bad_options_with_its_usage)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--port", "0"}, {"--listen", "localhost"}, {"--offset", "1x"},
          {"--delay", "-1"}, {"--refuse-for", "x"}, {"--no-such-option"}, {"extra"}}) {
        const temp_dir work;
        daemon_process server(work.path(), {.args = args, .executable = test_build::server_path});
        EXPECT_EQ(server.wait_exit(reply_timeout), 2) << args[0];
        EXPECT_NE(server.err().find("usage: test_ntp_server"), std::string::npos) << server.err();
    }
}

} // namespace
