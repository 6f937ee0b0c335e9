// Runs the daemon built with test settings as a child process: its clock
// intercepted, without CAP_SYS_TIME, its output and clock record in a
// temporary folder. Every child is reaped, on failure too.
#pragma once

#include "unique_fd.h"
#include "waiting.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace test_build {
extern const char *const daemon_path;
extern const char *const server_path;
extern const char *const broadcast_daemon_path;
// Built with the numeric address ::1.
extern const char *const ipv6_daemon_path;
// Built with a name that only the tests' own name server resolves.
extern const char *const named_daemon_path;
extern const char *const named_server;
extern const unsigned named_lookup_wait_s;
// Built with a reply wait that leaves the clock's error at the kernel's ceiling.
extern const char *const long_wait_daemon_path;
extern const unsigned long_reply_wait_s;
extern const char *const intercept_path;
extern const char *const pid_file;
extern const std::uint16_t port;
extern const unsigned reply_wait_s;
extern const unsigned poll_interval_s;
} // namespace test_build

struct clock_step {
    std::int64_t sec;
    std::int64_t usec;
    bool operator==(const clock_step &) const = default;
};

// One adjtimex-like call, as the clock interception recorded it.
struct timex_call {
    unsigned modes;
    int status;
    std::int64_t maxerror;
    std::int64_t esterror;
    bool refused = false; // it failed, by KELVO_CLOCK_REFUSE or KELVO_TIMEX_FAIL
    bool operator==(const timex_call &) const = default;
};
void PrintTo(const timex_call &call, std::ostream *out);

// "SEC.USEC": the fake clock frozen at that Unix time (KELVO_FAKE_TIME).
inline std::string at(std::int64_t sec, std::uint32_t usec = 0)
{
    return std::to_string(sec) + "." + std::to_string(usec);
}

// How a test starts a process under the harness, each field named at the call:
// start({.fake_time = at(y2026), .clock_refuses = true}). A field left out
// keeps its default: the daemon with test settings on the real clock, started
// as a careful parent starts it.
struct daemon_options {
    std::string fake_time{};          // at(...); empty: the real clock
    std::vector<std::string> args{};  // after the program's name
    const char *executable = test_build::daemon_path;
    std::vector<std::string> wrapper{}; // a command that runs it, such as valgrind
    // The library preloaded into the program alone: the clock interception,
    // another (chronyd's libfaketime), or none.
    std::string preload = test_build::intercept_path;
    bool keep_pid_file = false;       // start() leaves whatever PID file there is

    // Switches of the preloaded library (tests/clock_intercept.c, tests/fault_inject.c).
    bool clock_refuses = false;       // every clock setting fails with EPERM
    int timex_fails = 0;              // errno of every adjtimex-like call; 0: none fails
    bool slow_single_instance_check = false; // 300 ms between check and PID file
    int signal_at_pid_file_creation = 0;     // raised in the daemon as it creates the PID file
    std::vector<std::string> extra_env{};    // "NAME=VALUE", over any NAME inherited

    // A careless parent.
    std::vector<int> closed_fds{};    // among 0, 1, 2: left closed at exec
    bool stdout_to_broken_pipe = false; // a pipe whose reading end is closed
    bool stderr_to_broken_pipe = false;
    bool stderr_to_full_pipe = false;   // filled to the brim; its reader never reads
    bool output_through_pipes = false;  // out() and err() come through pipes the harness reads
    int stderr_fd = -1;                 // a descriptor the test holds, as standard error; -1: none
    std::vector<int> pending_signals{}; // blocked and already pending at exec
    std::vector<int> ignored_signals{}; // ignored at exec, which keeps them ignored
    bool file_modes_bind_root = false;  // as root, without CAP_DAC_OVERRIDE/_READ_SEARCH
    std::optional<mode_t> umask{};      // the daemon's alone; its output files are made first
};

class daemon_process {
public:
    // Starts it now, its output and clock record kept in `work_dir`.
    daemon_process(const std::filesystem::path &work_dir, const daemon_options &options);
    ~daemon_process();
    daemon_process(const daemon_process &) = delete;
    daemon_process &operator=(const daemon_process &) = delete;

    pid_t pid() const { return pid_; }
    void send_signal(int sig) const;
    bool running();
    // The exit status, or nullopt if still running after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // Whether it was killed by `sig` (after wait_exit returned).
    int term_signal() const { return term_signal_; }

    std::string out() const;
    std::string err() const;
    std::vector<std::string> clock_log() const;
    std::vector<clock_step> steps() const;
    // Every adjtimex-like call, failed ones too.
    std::vector<timex_call> timex_calls() const;
    // Waits until the daemon has gone to sleep `count` times: its exchanges are over.
    bool wait_sleeps(std::size_t count, std::chrono::milliseconds timeout) const;
    // When each request left (its send()) and each sleep began, in order, on
    // CLOCK_BOOTTIME as the daemon's own calls read it: its waits measured
    // where they happen, however late the test or the server gets to look.
    std::vector<std::chrono::nanoseconds> sends() const { return moments("send-at"); }
    std::vector<std::chrono::nanoseconds> sleep_starts() const { return moments("sleep-at"); }

private:
    std::vector<std::chrono::nanoseconds> moments(const std::string &kind) const;

    std::filesystem::path out_path_, err_path_, log_path_;
    unique_fd full_pipe_reader_; // held open, never read, while the daemon runs
    std::vector<std::thread> drains_; // copy the output pipes into the files till they end
    pid_t pid_ = -1;
    bool reaped_ = false;
    int exit_status_ = -1;
    int term_signal_ = 0;
};

std::string read_file(const std::filesystem::path &path);

// A fresh folder per test, removed afterwards.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Descriptor numbers the process holds open.
std::vector<int> open_fds(pid_t pid);
// The process's children, as the kernel lists them.
std::vector<pid_t> children_of(pid_t pid);
// Its first child, once it has one within `timeout`.
std::optional<pid_t> wait_child(pid_t pid, std::chrono::milliseconds timeout);
// Gone, or a zombie that nobody needs to kill.
bool wait_gone(pid_t pid, std::chrono::milliseconds timeout);

// While it lives, this test process adopts the orphans of its daemons (it is
// a child subreaper), so that a lookup's child the daemon left is its own to
// wait for; the one in `orphan`, if still set at the end, is killed and reaped.
struct orphans_adopted {
    orphans_adopted();
    ~orphans_adopted();
    orphans_adopted(const orphans_adopted &) = delete;
    orphans_adopted &operator=(const orphans_adopted &) = delete;

    pid_t orphan = 0; // none
};
