#include "daemon_harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

temp_dir::temp_dir()
{
    std::string pattern = (fs::temp_directory_path() / "kelvo_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir()
{
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

daemon_process::daemon_process(const fs::path &work_dir, std::string fake_time,
                               std::vector<std::string> args, const char *executable,
                               const std::vector<std::string> &wrapper,
                               const launch_options &options)
    : out_path_(work_dir / "stdout"), err_path_(work_dir / "stderr"),
      log_path_(work_dir / "clock.log")
{
    // Built before the fork: the child only calls async-signal-safe functions.
    std::vector<std::string> argv_text;
    if (geteuid() == 0) {
        // Even a missed interception cannot step the machine's clock.
        // File modes then bind the daemon as they bind any other user.
        const std::string caps = options.file_modes_bind_root
                                     ? "-sys_time,-dac_override,-dac_read_search"
                                     : "-sys_time";
        argv_text = {"/usr/bin/setpriv", "--bounding-set=" + caps, "--inh-caps=" + caps};
    }
    // env sets the preload for the daemon alone, not for setpriv, which may
    // be of another word size than a 32-bit daemon.
    argv_text.emplace_back("/usr/bin/env");
    argv_text.push_back(std::string("LD_PRELOAD=") + test_build::intercept_path);
    argv_text.insert(argv_text.end(), wrapper.begin(), wrapper.end());
    argv_text.emplace_back(executable);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("KELVO_", 0) != 0 && entry.rfind("LD_PRELOAD=", 0) != 0)
            env_text.push_back(entry);
    }
    env_text.push_back("KELVO_CLOCK_LOG=" + log_path_.string());
    if (!fake_time.empty())
        env_text.push_back("KELVO_FAKE_TIME=" + fake_time);
    if (options.clock_refuses)
        env_text.emplace_back("KELVO_CLOCK_REFUSE=1");
    if (options.timex_fails != 0)
        env_text.push_back("KELVO_TIMEX_FAIL=" + std::to_string(options.timex_fails));
    if (options.slow_single_instance_check)
        env_text.push_back(std::string("KELVO_SLOW_CHECK=") + test_build::pid_file);
    if (options.signal_at_pid_file_creation != 0)
        env_text.push_back("KELVO_SIGNAL_AT_CREATE=" +
                           std::to_string(options.signal_at_pid_file_creation) + ":" +
                           test_build::pid_file);
    env_text.insert(env_text.end(), options.extra_env.begin(), options.extra_env.end());
    std::vector<char *> envp;
    for (auto &entry : env_text)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    const std::string out = out_path_.string(), err = err_path_.string();
    int broken_pipe = -1;
    if (options.stdout_to_broken_pipe || options.stderr_to_broken_pipe) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        close(ends[0]);
        broken_pipe = ends[1];
    }
    bool closed[3] = {false, false, false};
    for (const int fd : options.closed_fds)
        closed[fd] = true;
    sigset_t pending;
    sigemptyset(&pending);
    for (const int sig : options.pending_signals)
        sigaddset(&pending, sig);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int in_fd = open("/dev/null", O_RDONLY);
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in_fd < 0 || out_fd < 0 || err_fd < 0)
            _exit(127);
        dup2(in_fd, 0);
        dup2(options.stdout_to_broken_pipe ? broken_pipe : out_fd, 1);
        dup2(options.stderr_to_broken_pipe ? broken_pipe : err_fd, 2);
        // The daemon starts with the three standard descriptors and no more,
        // or with fewer where the test asks for it.
        syscall(SYS_close_range, 3U, ~0U, 0U);
        for (int fd = 0; fd < 3; ++fd)
            if (closed[fd])
                close(fd);
        // Signals sent to the blocked child stay pending across exec: they
        // reach the daemon the moment it unblocks them.
        sigprocmask(SIG_SETMASK, &pending, nullptr);
        for (const int sig : options.pending_signals)
            kill(getpid(), sig);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (broken_pipe >= 0)
        close(broken_pipe);
}

daemon_process::~daemon_process()
{
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

void daemon_process::send_signal(int sig) const
{
    if (!reaped_)
        kill(pid_, sig);
}

bool daemon_process::running()
{
    (void)wait_exit(std::chrono::milliseconds(0));
    return !reaped_;
}

std::optional<int> daemon_process::wait_exit(std::chrono::milliseconds timeout)
{
    if (reaped_)
        return term_signal_ != 0 ? std::nullopt : std::optional<int>(exit_status_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            if (WIFSIGNALED(status)) {
                term_signal_ = WTERMSIG(status);
                return std::nullopt;
            }
            exit_status_ = WEXITSTATUS(status);
            return exit_status_;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string daemon_process::out() const { return read_file(out_path_); }
std::string daemon_process::err() const { return read_file(err_path_); }

std::vector<std::string> daemon_process::clock_log() const
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(log_path_));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<clock_step> daemon_process::steps() const
{
    std::vector<clock_step> result;
    for (const auto &line : clock_log()) {
        long long sec = 0, usec = 0;
        if (std::sscanf(line.c_str(), "step %lld %lld", &sec, &usec) == 2)
            result.push_back({sec, usec});
    }
    return result;
}

void PrintTo(const timex_call &call, std::ostream *out)
{
    *out << (call.refused ? "refused " : "") << "{modes " << std::hex << std::showbase
         << call.modes << std::dec << ", status " << call.status << ", maxerror "
         << call.maxerror << ", esterror " << call.esterror << "}";
}

std::vector<timex_call> daemon_process::timex_calls() const
{
    std::vector<timex_call> result;
    for (const auto &line : clock_log()) {
        char kind[16] = {};
        timex_call call{};
        long long maxerror = 0, esterror = 0;
        if (std::sscanf(line.c_str(), "%15s %x %d %lld %lld", kind, &call.modes, &call.status,
                        &maxerror, &esterror) != 5)
            continue;
        const std::string name = kind;
        if (name != "timex" && name != "timex-refused")
            continue;
        call.maxerror = maxerror;
        call.esterror = esterror;
        call.refused = name == "timex-refused";
        result.push_back(call);
    }
    return result;
}

bool daemon_process::wait_sleeps(std::size_t count, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto lines = clock_log();
        const auto sleeps = std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
            return l.rfind("sleep ", 0) == 0;
        });
        if (static_cast<std::size_t>(sleeps) >= count)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<int> open_fds(pid_t pid)
{
    std::vector<int> fds;
    for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.push_back(std::stoi(entry.path().filename().string()));
    std::sort(fds.begin(), fds.end());
    return fds;
}
