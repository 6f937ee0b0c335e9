// Common ground for the tests that run the daemon: a temporary folder, the
// PID file's folder ready and empty, and the fake server on the test port.
#pragma once

#include "daemon_harness.h"
#include "fake_ntp_server.h"
#include "test_values.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

// Not the mount namespace of the process that started the test (isolate.sh
// made it): what the test mounts ends with it.
inline bool in_a_private_mount_namespace()
{
    struct stat own {}, parent {};
    const std::string parent_ns = "/proc/" + std::to_string(getppid()) + "/ns/mnt";
    return getenv("KELVO_TEST_MNTNS") != nullptr && stat("/proc/self/ns/mnt", &own) == 0 &&
           stat(parent_ns.c_str(), &parent) == 0 && own.st_ino != parent.st_ino;
}

class daemon_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(pid_path().parent_path());
        std::filesystem::remove(pid_path());
    }
    void TearDown() override
    {
        daemon.reset();
        std::error_code ignored;
        std::filesystem::remove(pid_path(), ignored);
    }

    static std::filesystem::path pid_path() { return test_build::pid_file; }

    fake_ntp_server &server()
    {
        if (!server_)
            server_ = std::make_unique<fake_ntp_server>(test_build::port);
        return *server_;
    }
    // The same on ::1, beside the one on 127.0.0.1 if both are asked for.
    fake_ntp_server &server6()
    {
        if (!server6_)
            server6_ = std::make_unique<fake_ntp_server>(test_build::port, AF_INET6);
        return *server6_;
    }

    // Ends the daemon of the last start() and, unless told to keep it, its
    // PID file; then starts a new one, which the fixture ends after the test.
    daemon_process &start(const daemon_options &options = {})
    {
        daemon.reset();
        if (!options.keep_pid_file)
            std::filesystem::remove(pid_path());
        daemon = spawn(options);
        return *daemon;
    }

    // A further process beside the running daemon, PID file untouched; the
    // caller owns it.
    std::unique_ptr<daemon_process> spawn(const daemon_options &options = {})
    {
        found_at_start_ = {request_count(), at_pid_path()};
        runs_.push_back(std::make_unique<temp_dir>());
        return std::make_unique<daemon_process>(runs_.back()->path(), options);
    }

    // The end of a failure at start or in an exchange, for the process of
    // the last start() or spawn(): status 2 within `timeout`, `line` alone
    // on standard error and nothing on standard output, the clock neither
    // stepped nor told, no request to either server, and the PID file's path
    // as the start found it: nothing there, unless the test put something.
    void expect_hard_failure(daemon_process &d, const std::string &line,
                             std::chrono::milliseconds timeout = settle) const
    {
        EXPECT_EQ(d.wait_exit(timeout), 2) << "killed by signal " << d.term_signal();
        EXPECT_EQ(d.err(), line);
        EXPECT_EQ(d.out(), "");
        EXPECT_TRUE(d.steps().empty());
        EXPECT_TRUE(d.timex_calls().empty());
        EXPECT_EQ(request_count(), found_at_start_.requests);
        EXPECT_EQ(at_pid_path(), found_at_start_.pid_file);
    }

    static std::chrono::milliseconds wait_ms() { return std::chrono::seconds(test_build::reply_wait_s); }
    static std::chrono::milliseconds interval_ms()
    {
        return std::chrono::seconds(test_build::poll_interval_s);
    }

    std::unique_ptr<daemon_process> daemon;

private:
    // What the PID file's path holds, a symbolic link not followed.
    static std::string at_pid_path()
    {
        switch (std::filesystem::symlink_status(pid_path()).type()) {
        case std::filesystem::file_type::not_found:
            return "nothing";
        case std::filesystem::file_type::regular:
            return "a file";
        case std::filesystem::file_type::symlink:
            return "a symbolic link";
        default:
            return "something else";
        }
    }

    // Requests to both servers, of those started.
    std::size_t request_count() const
    {
        return (server_ ? server_->request_count() : 0) +
               (server6_ ? server6_->request_count() : 0);
    }

    std::vector<std::unique_ptr<temp_dir>> runs_;
    std::unique_ptr<fake_ntp_server> server_, server6_;
    struct {
        std::size_t requests = 0;
        std::string pid_file = "nothing";
    } found_at_start_;
};
