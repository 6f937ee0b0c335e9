#include "daemon_harness.h"
#include "unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

// The interception's record of the clock calls, in each daemon's work folder.
constexpr const char *clock_log_name = "clock.log";

std::string read_file(const fs::path &path)
{
    // A file that cannot be opened gives an empty string, not an error, so a caller can poll for
    // output that is not there yet.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

temp_dir::temp_dir()
{
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a modifiable buffer;
    // the same string then holds the finished path.
    std::string pattern = (fs::temp_directory_path() / "kelvo_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir()
{
    // The overload with an error code keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

namespace {

// setpriv, env, the wrapper, the program and its arguments.
std::vector<std::string> command_line(const daemon_options &options)
{
    std::vector<std::string> argv;
    // As root and with preload x.so the command becomes: setpriv, its two capability options,
    // /usr/bin/env, LD_PRELOAD=x.so, the wrapper, the executable, the arguments. Any other user
    // starts at env.
    if (geteuid() == 0) {
        // Even a missed interception cannot step the machine's clock.
        // File modes then bind the daemon as they bind any other user.
        const std::string caps = options.file_modes_bind_root
                                     ? "-sys_time,-dac_override,-dac_read_search"
                                     : "-sys_time";
        argv = {"/usr/bin/setpriv", "--bounding-set=" + caps, "--inh-caps=" + caps};
    }
    // env sets the preload for the program alone, not for setpriv, which may
    // be of another word size than a 32-bit daemon.
    argv.emplace_back("/usr/bin/env");
    if (!options.preload.empty())
        argv.push_back("LD_PRELOAD=" + options.preload);
    // env executes the first word after its assignments, so a wrapper also runs with the preload
    // and has to run the words that follow it.
    argv.insert(argv.end(), options.wrapper.begin(), options.wrapper.end());
    argv.emplace_back(options.executable);
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    return argv;
}

// An entry without '=' counts as a name in full: find gives npos and substr then takes the whole
// string.
std::string name_of(const std::string &entry) { return entry.substr(0, entry.find('=')); }

// The test's environment without the interception's switches, then the
// switches the options set.
std::vector<std::string> environment(const daemon_options &options, const fs::path &log_path)
{
    // Collected before the inherited entries are filtered, because the filter drops each name that
    // is set here.
    std::vector<std::string> own;
    own.push_back("KELVO_CLOCK_LOG=" + log_path.string());
    if (!options.fake_time.empty())
        own.push_back("KELVO_FAKE_TIME=" + options.fake_time);
    if (options.clock_refuses)
        own.emplace_back("KELVO_CLOCK_REFUSE=1");
    if (options.timex_fails != 0)
        own.push_back("KELVO_TIMEX_FAIL=" + std::to_string(options.timex_fails));
    if (options.slow_single_instance_check)
        own.push_back(std::string("KELVO_SLOW_CHECK=") + test_build::pid_file);
    // Signal 15, for example, gives "15:" followed by the PID file's path.
    if (options.signal_at_pid_file_creation != 0)
        own.push_back("KELVO_SIGNAL_AT_CREATE=" +
                      std::to_string(options.signal_at_pid_file_creation) + ":" +
                      test_build::pid_file);
    own.insert(own.end(), options.extra_env.begin(), options.extra_env.end());

    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e, name = name_of(entry);
        // An inherited entry is dropped, not merely followed by the new one: with two entries of
        // one name, getenv would find the first, which is the old value.
        const bool set_here = std::any_of(own.begin(), own.end(), [&](const std::string &o) {
            return name_of(o) == name;
        });
        // rfind from position 0 is a prefix test. These names go even when no option sets them, so
        // a switch in the tester's own shell cannot change a run.
        if (name.rfind("KELVO_", 0) != 0 && name != "LD_PRELOAD" && !set_here)
            env.push_back(entry);
    }
    env.insert(env.end(), own.begin(), own.end());
    return env;
}

// The pointers lead into the strings themselves: `text` must outlive them and stay unmodified.
// execve needs the null at the end.
std::vector<char *> pointers_to(std::vector<std::string> &text)
{
    std::vector<char *> pointers;
    for (auto &entry : text)
        pointers.push_back(entry.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A pipe with no room left, whose reading end the caller keeps. It is filled
// through a non-blocking description of its own: the daemon gets the writing
// end blocking, as a logger's pipe is.
unique_fd full_pipe(unique_fd &writing_end)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    unique_fd reading_end(ends[0]);
    writing_end = unique_fd(ends[1]);
    // O_NONBLOCK belongs to the open file description, which a dup would share. Opening through
    // /proc makes a second description, so the daemon's end keeps blocking.
    const std::string path = "/proc/self/fd/" + std::to_string(writing_end.get());
    const unique_fd filler(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!filler.valid())
        throw std::runtime_error("cannot reopen the pipe");
    static const char page[4096] = {};
    // A pipe of 65536 bytes takes 16 of these writes; the next fails with EAGAIN, which is the
    // expected end of the loop.
    while (write(filler.get(), page, sizeof page) > 0)
        continue;
    if (errno != EAGAIN)
        throw std::runtime_error("cannot fill the pipe");
    return reading_end;
}

// Forks and runs `argv`: standard input /dev/null, output to the files
// named, and the descriptors, signals and umask the options ask for.
// Everything is made before the fork: the child calls only
// async-signal-safe functions.
pid_t exec_child(std::vector<char *> argv, std::vector<char *> envp, const daemon_options &options,
                 const std::string &out, const std::string &err, unique_fd &full_pipe_reader,
                 unique_fd (&output_readers)[2])
{
    unique_fd output_writers[2];
    if (options.output_through_pipes) {
        for (int i = 0; i < 2; ++i) {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe failed");
            output_readers[i] = unique_fd(ends[0]);
            output_writers[i] = unique_fd(ends[1]);
        }
    }
    unique_fd broken_pipe;
    if (options.stdout_to_broken_pipe || options.stderr_to_broken_pipe) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const unique_fd reading_end(ends[0]); // closed at once: nobody reads
        broken_pipe = unique_fd(ends[1]);
    }
    unique_fd full_pipe_writer;
    if (options.stderr_to_full_pipe)
        full_pipe_reader = full_pipe(full_pipe_writer);
    bool closed[3] = {false, false, false};
    for (const int fd : options.closed_fds)
        closed[fd] = true;
    sigset_t pending;
    sigemptyset(&pending);
    for (const int sig : options.pending_signals)
        sigaddset(&pending, sig);
    const bool set_umask = options.umask.has_value();
    const mode_t child_umask = options.umask.value_or(0);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The child's descriptors go to exec or to _exit: no owner is needed.
        const int in_fd = open("/dev/null", O_RDONLY);
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in_fd < 0 || out_fd < 0 || err_fd < 0)
            _exit(127);
        dup2(in_fd, 0);
        dup2(options.stdout_to_broken_pipe  ? broken_pipe.get()
             : options.output_through_pipes ? output_writers[0].get()
                                            : out_fd,
             1);
        dup2(options.stderr_fd >= 0          ? options.stderr_fd
             : options.stderr_to_broken_pipe ? broken_pipe.get()
             : options.stderr_to_full_pipe  ? full_pipe_writer.get()
             : options.output_through_pipes ? output_writers[1].get()
                                            : err_fd,
             2);
        if (set_umask)
            umask(child_umask);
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
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        for (const int sig : options.ignored_signals)
            sigaction(sig, &ignore, nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

} // namespace

daemon_process::daemon_process(const fs::path &work_dir, const daemon_options &options)
    : out_path_(work_dir / "stdout"), err_path_(work_dir / "stderr"),
      log_path_(work_dir / clock_log_name)
{
    std::vector<std::string> argv = command_line(options);
    std::vector<std::string> envp = environment(options, log_path_);
    // Made here, so that a umask of the daemon's cannot leave its own record
    // unreadable to it.
    unique_fd(open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)).reset();
    unique_fd output_readers[2];
    pid_ = exec_child(pointers_to(argv), pointers_to(envp), options, out_path_.string(),
                      err_path_.string(), full_pipe_reader_, output_readers);
    // Appended to the files the child has made: the daemon writes only after exec.
    const fs::path paths[2] = {out_path_, err_path_};
    for (int i = 0; i < 2; ++i) {
        if (!output_readers[i].valid())
            continue;
        drains_.emplace_back([reader = std::move(output_readers[i]), path = paths[i]] {
            const unique_fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
            char buffer[4096];
            for (;;) {
                const ssize_t got = read(reader.get(), buffer, sizeof buffer);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0 || write(file.get(), buffer, static_cast<std::size_t>(got)) != got)
                    return;
            }
        });
    }
}

daemon_process::~daemon_process()
{
    // A daemon still running is killed and reaped first; joining the threads before that could
    // wait for as long as it lives.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // The daemon's end closes the pipes' writing ends: each copy ends.
    for (auto &drain : drains_)
        drain.join();
}

void daemon_process::send_signal(int sig) const
{
    // Once reaped, the number may belong to an unrelated process.
    if (!reaped_)
        kill(pid_, sig);
}

// Not a pure query: it may reap the daemon, and wait_exit later returns the status recorded here.
bool daemon_process::running()
{
    (void)wait_exit(std::chrono::milliseconds(0));
    return !reaped_;
}

// Empty means either still running at the timeout or killed by a signal; term_signal() tells them
// apart. An exit with 2 gives 2, while SIGKILL gives no value and a term_signal() of 9.
std::optional<int> daemon_process::wait_exit(std::chrono::milliseconds timeout)
{
    (void)wait_until(timeout, [this] {
        int status = 0;
        // The flag is tested first because a process can be waited for once. While the daemon
        // runs, waitpid returns 0 and the flag is still false.
        if (reaped_ || waitpid(pid_, &status, WNOHANG) != pid_)
            return reaped_;
        reaped_ = true;
        if (WIFSIGNALED(status))
            term_signal_ = WTERMSIG(status);
        else
            exit_status_ = WEXITSTATUS(status);
        return true;
    });
    return reaped_ && term_signal_ == 0 ? std::optional<int>(exit_status_) : std::nullopt;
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
        // "step 12 500000" gives 12 and 500000; a line of another kind stops at the literal word
        // and is skipped.
        if (std::sscanf(line.c_str(), "step %lld %lld", &sec, &usec) == 2)
            result.push_back({sec, usec});
    }
    return result;
}

// GoogleTest finds this function by its name and argument type and uses it to print a call in a
// failure message.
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
        // The width of 15 in the format leaves room for the terminating null.
        char kind[16] = {};
        timex_call call{};
        long long maxerror = 0, esterror = 0;
        // The modes are read as hexadecimal: "1c" becomes 28. A line such as "step 12 500000"
        // fills three of the five fields and is passed over.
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

// Counts from the start of the log, not from this call, so a test waiting for one more sleep must
// add those already seen. More than `count` also passes, since several may be logged between two
// looks.
bool daemon_process::wait_sleeps(std::size_t count, std::chrono::milliseconds timeout) const
{
    return wait_until(timeout, [&] {
        const auto lines = clock_log();
        const auto sleeps = std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
            return l.rfind("sleep ", 0) == 0;
        });
        return static_cast<std::size_t>(sleeps) >= count;
    });
}

std::vector<std::chrono::nanoseconds> daemon_process::moments(const std::string &kind) const
{
    std::vector<std::chrono::nanoseconds> result;
    for (const auto &line : clock_log()) {
        if (line.rfind(kind + " ", 0) == 0)
            result.emplace_back(std::stoll(line.substr(kind.size() + 1)));
    }
    return result;
}

std::vector<int> open_fds(pid_t pid)
{
    std::vector<int> fds;
    for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        // The preloaded interception holds its log open for the length of one
        // line's write: that descriptor is the test's, never the daemon's, and
        // may be seen just after the line it writes.
        std::error_code gone;
        const auto target = fs::read_symlink(entry.path(), gone);
        if (!gone && target.filename() == clock_log_name)
            continue;
        fds.push_back(std::stoi(entry.path().filename().string()));
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

// The kernel lists children by the thread that created them; this reads those of the main thread.
// A process that has gone gives an empty list.
std::vector<pid_t> children_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child = 0; in >> child;)
        children.push_back(child);
    return children;
}

// Polls every millisecond so that a short-lived child is less likely to be missed. With several
// children it returns the first listed.
std::optional<pid_t> wait_child(pid_t pid, std::chrono::milliseconds timeout)
{
    std::optional<pid_t> child;
    (void)wait_until(timeout, [&] {
        const auto children = children_of(pid);
        if (!children.empty())
            child = children.front();
        return child.has_value();
    }, std::chrono::milliseconds(1));
    return child;
}

// Reads /proc instead of calling waitpid, so it also works for a process that is not the test's
// child. A zombie counts as gone: it has ended and merely awaits its parent.
bool wait_gone(pid_t pid, std::chrono::milliseconds timeout)
{
    return wait_until(timeout, [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // The state follows the command name, which may itself contain spaces or parentheses.
        // Searching for the last ')' in "42 (a) b) Z 1" still lands on Z.
        return !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
    });
}

// While this object lives, a descendant whose parent ends is adopted by the test process instead
// of init, so the test can wait for it. The setting applies to the whole process.
orphans_adopted::orphans_adopted() { (void)prctl(PR_SET_CHILD_SUBREAPER, 1); }

orphans_adopted::~orphans_adopted()
{
    // `orphan` stays unset when there is nothing to clean up. The kill comes first because the
    // wait blocks until the process ends.
    if (orphan > 0) {
        kill(orphan, SIGKILL);
        (void)waitpid(orphan, nullptr, 0);
    }
    (void)prctl(PR_SET_CHILD_SUBREAPER, 0);
}
