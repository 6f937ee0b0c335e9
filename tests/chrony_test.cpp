// The daemon against a real NTP server: chronyd serving on loopback with its
// clock control off (-x), optionally on a clock shifted by an hour (faketime).
#include "daemon_fixture.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <glob.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool on_path(const std::string &program)
{
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Asks the server once with the daemon's own request and checks, returns the
// verdict on the reply, or nullopt without one.
std::optional<reply_verdict> ask_once(std::chrono::milliseconds timeout)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(test_build::port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<reply_verdict> verdict;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        timeval now{};
        gettimeofday(&now, nullptr);
        const ntp_packet request = build_request(now.tv_sec, static_cast<std::uint32_t>(now.tv_usec));
        (void)!send(fd, request.data(), packet_bytes, 0);
        pollfd pfd{fd, POLLIN, 0};
        ntp_packet reply{};
        if (poll(&pfd, 1, static_cast<int>(timeout.count())) == 1 &&
            recv(fd, reply.data(), packet_bytes, 0) == static_cast<ssize_t>(packet_bytes))
            verdict = check_reply(reply, request);
    }
    close(fd);
    return verdict;
}

class chronyd_server {
public:
    chronyd_server(const std::filesystem::path &dir, const std::string &shift)
    {
        const auto conf = dir / "chrony.conf";
        std::ofstream(conf) << "port " << test_build::port << "\n"
                            << "bindaddress 127.0.0.1\n"
                               "allow 127.0.0.1\n"
                               "local stratum 8\n"
                               "cmdport 0\n"
                            << "pidfile " << (dir / "chronyd.pid").string() << "\n";
        std::vector<std::string> args = {"chronyd", "-x", "-d", "-u", "root", "-f", conf.string()};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // libfaketime preloaded into chronyd alone: the faketime wrapper would
        // run chronyd as a grandchild that outlives a killed wrapper.
        const std::string preload = "LD_PRELOAD=" + faketime_library();
        const std::string offset = "FAKETIME=" + shift;
        const std::string log = (dir / "chronyd.log").string();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            if (!shift.empty()) {
                putenv(const_cast<char *>(preload.c_str()));
                putenv(const_cast<char *>(offset.c_str()));
            }
            execvp(argv[0], argv.data());
            _exit(127);
        }
        setpgid(pid_, pid_);
    }
    ~chronyd_server()
    {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(10ms);
            if (kill(-pid_, SIGKILL) == 0)
                waitpid(pid_, &status, 0);
        }
    }
    static std::string faketime_library()
    {
        glob_t found{};
        std::string path;
        if (glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &found) == 0)
            path = found.gl_pathv[0];
        globfree(&found);
        return path;
    }
    bool ready()
    {
        for (int i = 0; i < 50; ++i) {
            if (ask_once(100ms))
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

class against_chronyd : public daemon_test {
protected:
    void SetUp() override
    {
        daemon_test::SetUp();
        const bool required = getenv("KELVO_REQUIRE_CHRONY") != nullptr;
        std::string missing;
        if (geteuid() != 0)
            missing = "root";
        else if (!on_path("chronyd") || chronyd_server::faketime_library().empty())
            missing = "chronyd and libfaketime";
        if (!missing.empty()) {
            if (required)
                FAIL() << "needs " << missing;
            GTEST_SKIP() << "needs " << missing;
        }
    }
    chronyd_server &serve(const std::string &shift = "")
    {
        chronyd_ = std::make_unique<chronyd_server>(dir_.path(), shift);
        EXPECT_TRUE(chronyd_->ready()) << read_file(dir_.path() / "chronyd.log");
        return *chronyd_;
    }
    void TearDown() override
    {
        daemon_test::TearDown();
        chronyd_.reset();
    }

private:
    temp_dir dir_;
    std::unique_ptr<chronyd_server> chronyd_;
};

} // namespace

TEST_F(against_chronyd, ItsRepliesPassTheChecks)
{
    serve();
    EXPECT_EQ(ask_once(2s), reply_verdict::valid);
}

TEST_F(against_chronyd, InStepNothingIsSteppedAndPollingGoesOn)
{
    serve();
    const auto started = std::chrono::steady_clock::now();
    auto &d = start();
    ASSERT_TRUE(d.wait_sleeps(1, 5s));
    // A reply that failed the checks would have kept it waiting to the end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, wait_ms() * 3 / 4);
    EXPECT_TRUE(d.steps().empty());
    ASSERT_TRUE(d.wait_sleeps(2, wait_ms() + interval_ms() + 5s));
    EXPECT_TRUE(d.steps().empty());
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.err(), "");
}

TEST_F(against_chronyd, AnHourAheadStepsToItsSecond)
{
    serve("+1h");
    auto &d = start();
    ASSERT_TRUE(d.wait_sleeps(1, 5s));
    const auto now = static_cast<std::int64_t>(time(nullptr));
    const auto steps = d.steps();
    ASSERT_EQ(steps.size(), 1U);
    EXPECT_NEAR(static_cast<double>(steps[0].sec), static_cast<double>(now + 3600), 2.0);
    EXPECT_EQ(steps[0].usec, 0);
    // The daemon's clock now agrees with the server: the next exchange keeps it.
    d.send_signal(SIGUSR1);
    ASSERT_TRUE(d.wait_sleeps(2, 5s));
    EXPECT_EQ(d.steps().size(), 1U);
}
