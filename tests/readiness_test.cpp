// The readiness message to the service manager: READY=1 once, after the
// first exchange whatever came of it, to the socket NOTIFY_SOCKET names.
#include "daemon_fixture.h"
#include "unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <string>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

std::chrono::nanoseconds read_clock(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A message, and the moment it was sent on CLOCK_BOOTTIME, the clock of the
// daemon's own record: the kernel stamps it as it is queued, on the wall
// clock, however late the test reads it.
struct message {
    std::string text;
    std::chrono::nanoseconds sent_at;
};

// A service manager's notification socket: a path, or an abstract name.
class notify_listener {
public:
    notify_listener(const std::filesystem::path &dir, bool abstract)
        : notify_listener(abstract ? "@kelvo-test-notify-" + std::to_string(getpid())
                                   : (dir / "notify").string())
    {
    }
    // A path, or with a leading '@' an abstract name, of up to 108 bytes.
    explicit notify_listener(std::string name) : name_(std::move(name))
    {
        fd_ = unique_fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name_.c_str(), name_.size());
        if (name_[0] == '@')
            address.sun_path[0] = '\0';
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr *>(&address), len), 0) << name_;
        const int on = 1;
        EXPECT_EQ(setsockopt(fd_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
    }
    ~notify_listener()
    {
        if (name_[0] == '/')
            unlink(name_.c_str());
    }
    const std::string &name() const { return name_; }

    // Fills the socket's queue from a socket of the test's own, as any local
    // user can, and reads nothing more.
    void fill_queue()
    {
        const unique_fd sender(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(sender.get(), 0);
        sockaddr_un address{};
        socklen_t len = sizeof address;
        ASSERT_EQ(getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&address), &len), 0);
        int sent = 0;
        while (sendto(sender.get(), "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&address),
                      len) == 1)
            ++sent;
        const int error = errno;
        EXPECT_EQ(error, EAGAIN);
        EXPECT_GT(sent, 0);
    }

    // The next message's text, or nullopt if none comes within `timeout`.
    std::optional<std::string> next(std::chrono::milliseconds timeout)
    {
        const auto got = next_stamped(timeout);
        return got ? std::optional<std::string>(got->text) : std::nullopt;
    }

    std::optional<message> next_stamped(std::chrono::milliseconds timeout)
    {
        pollfd pfd{fd_.get(), POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(timeout.count())) != 1)
            return std::nullopt;
        char buffer[256];
        iovec part{buffer, sizeof buffer};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t len = recvmsg(fd_.get(), &header, 0);
        message got{len < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(len)), {}};
        for (cmsghdr *c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec wall{};
                std::memcpy(&wall, CMSG_DATA(c), sizeof wall);
                // The two clocks read side by side: the wall clock is not
                // stepped while the tests run.
                const auto boot_minus_wall = read_clock(CLOCK_BOOTTIME) - read_clock(CLOCK_REALTIME);
                got.sent_at = std::chrono::seconds(wall.tv_sec) +
                              std::chrono::nanoseconds(wall.tv_nsec) + boot_minus_wall;
            }
        }
        EXPECT_NE(got.sent_at.count(), 0) << "no time stamp";
        return got;
    }

private:
    unique_fd fd_;
    std::string name_;
};

class readiness : public daemon_test {
protected:
    // The daemon sees NOTIFY_SOCKET as a service manager sets it.
    daemon_process &start_notified(const std::string &socket_name)
    {
        return start({.fake_time = at(y2026), .extra_env = {"NOTIFY_SOCKET=" + socket_name}});
    }
    temp_dir dir_;
};

} // namespace

TEST_F(readiness, ReadyOnceAfterTheFirstExchangeWhateverItsOutcome)
{
    struct case_t {
        const char *name;
        std::vector<scripted_reply> replies;
        bool abstract_socket;
    };
    scripted_reply ahead;
    ahead.offset_s = 100;
    const case_t cases[] = {
        {"a step", {ahead}, false},
        {"in step", {scripted_reply{}}, false},
        {"no answer in time", {}, false},
        {"a step, abstract socket", {ahead}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        notify_listener manager(dir_.path(), c.abstract_socket);
        server().answer_with(c.replies);
        const auto started = read_clock(CLOCK_BOOTTIME);
        auto &d = start_notified(manager.name());
        const auto told = manager.next_stamped(wait_ms() + settle);
        ASSERT_TRUE(told);
        EXPECT_EQ(told->text, "READY=1");
        ASSERT_TRUE(d.wait_sleeps(1, settle));
        // Not before the exchange was over: after the reply, or the whole
        // wait, counted from the start, which comes before the send. And not
        // after the sleep that follows it: in service that is an hour, and
        // the manager's start timeout would end the daemon. Both as the
        // message was sent and as the daemon's own record has its sleep,
        // however late the test reads either.
        if (c.replies.empty()) {
            EXPECT_GE(told->sent_at - started, wait_ms() - 100ms);
        }
        EXPECT_LT(told->sent_at, d.sleep_starts().front() + 100ms);
        EXPECT_EQ(d.steps().size(), c.replies.empty() || c.replies[0].offset_s == 0 ? 0U : 1U);
        // Once only: the next exchange says nothing more. The signal may
        // come before the sleep has begun, and then cuts nothing.
        d.send_signal(SIGUSR1);
        ASSERT_TRUE(d.wait_sleeps(2, wait_ms() + interval_ms() + settle));
        EXPECT_EQ(manager.next(200ms), std::nullopt);
        EXPECT_EQ(open_fds(d.pid()), (std::vector<int>{0, 1, 2}));
    }
}

TEST_F(readiness, NotReadyWhenTheFirstExchangeFailsHard)
{
    notify_listener manager(dir_.path(), false);
    // No server: the port is refused.
    auto &d = start_notified(manager.name());
    expect_hard_failure(d, "kelvo_ntpdate: receive failed: Connection refused\n");
    EXPECT_EQ(manager.next(200ms), std::nullopt);
}

TEST_F(readiness, AManagerThatIsNotThereChangesNothing)
{
    // A socket name that nobody listens on, and names that are no socket.
    for (const std::string &name : {(dir_.path() / "nobody").string(), std::string("relative"),
                                   std::string("@")}) {
        SCOPED_TRACE(name);
        server().answer_with({scripted_reply{}});
        auto &d = start_notified(name);
        ASSERT_TRUE(d.wait_sleeps(1, settle));
        EXPECT_TRUE(d.running());
        EXPECT_EQ(d.err(), "");
        EXPECT_EQ(open_fds(d.pid()), (std::vector<int>{0, 1, 2}));
    }
}

TEST_F(readiness, NotifySocketNameMustLeaveRoomForItsTerminatingNul)
{
    // sun_path holds 108 bytes: a name of 107 and its NUL fit. One of 108
    // would go unterminated (the kernel takes it, other programs may not),
    // and one of 109 would overrun the address.
    struct case_t {
        std::size_t length;
        bool told;
    };
    const case_t cases[] = {{107, true}, {108, false}, {109, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes");
        std::string name = dir_.path().string() + "/";
        name.resize(c.length, 'n');
        // No socket can have a name of 109 bytes: that one has no listener.
        std::optional<notify_listener> manager;
        if (c.length <= sizeof(sockaddr_un::sun_path))
            manager.emplace(name);
        server().answer_with({scripted_reply{}});
        auto &d = start_notified(name);
        ASSERT_TRUE(d.wait_sleeps(1, settle));
        if (manager) {
            // Sent before the sleep, if at all.
            EXPECT_EQ(manager->next(200ms),
                      c.told ? std::optional<std::string>("READY=1") : std::nullopt);
        }
        EXPECT_TRUE(d.running());
        EXPECT_EQ(d.err(), "");
        EXPECT_EQ(open_fds(d.pid()), (std::vector<int>{0, 1, 2}));
    }
}

TEST_F(readiness, AFullQueueDoesNotHoldTheDaemon)
{
    // The message cannot go at once: it is dropped, and the exchanges go on.
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket" : "socket path");
        notify_listener manager(dir_.path(), abstract);
        manager.fill_queue();
        server().answer_with({scripted_reply{}});
        const std::size_t base = server().request_count();
        auto &d = start_notified(manager.name());
        ASSERT_TRUE(d.wait_sleeps(1, settle));
        // The signal may come before the sleep has begun, and then cuts nothing.
        d.send_signal(SIGUSR1);
        EXPECT_TRUE(server().wait_request(base + 1, interval_ms() + settle));
        EXPECT_TRUE(d.wait_sleeps(2, interval_ms() + settle));
        EXPECT_TRUE(d.running());
        EXPECT_EQ(d.err(), "");
        EXPECT_EQ(open_fds(d.pid()), (std::vector<int>{0, 1, 2}));
    }
}
