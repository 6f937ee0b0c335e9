// Entry, hourly loop, single instance and signals.
#include "ntp_client.h"
#include "report.h"
#include "service_notify.h"
#include "settings.h"
#include "text_format.h"
#include "unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int status_stopped_by_signal = 1;
constexpr int status_failed = 2;
constexpr int status_already_running = -1; // seen by the caller as 255

// Only async-signal-safe calls: the signal may land inside stdio, malloc or
// the resolver.
void handler(int sig)
{
    const int saved_errno = errno;
    if (sig == SIGINT || sig == SIGTERM) {
        (void)unlink(pid_file);
        _exit(status_stopped_by_signal);
    }
    // SIGUSR1 and SIGUSR2 only cut the current sleep or reply wait short.
    errno = saved_errno;
}

// The signals the daemon catches, in the order their handlers are installed.
constexpr int caught_signals[] = {SIGUSR1, SIGUSR2, SIGTERM, SIGINT};

// `what` (a handler, SIG_IGN or SIG_DFL) for `sig`, with no signal held back
// while a handler runs.
void set_action(int sig, void (*what)(int), int flags)
{
    struct sigaction action{};
    action.sa_handler = what;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

void handler_init()
{
    for (const int sig : caught_signals)
        set_action(sig, handler, SA_RESTART);
}

sigset_t caught_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : caught_signals)
        sigaddset(&set, sig);
    return set;
}

// A descriptor among 0, 1 and 2 that the parent left closed would be handed
// to the PID file or the exchange's socket, and the error lines would go there.
void open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open() takes the lowest free number: this one.
        const int null_fd = open("/dev/null", O_RDWR | O_NOCTTY);
        if (null_fd > 2)
            close(null_fd);
    }
}

enum class pid_file_claim { ours, another_instance, failed };

// The file's presence is the lock; its content is for the operator. Plain
// open and write keep stdio and its printf engine out of the daemon's normal
// path: on small boxes those are pages of memory that nothing else needs.
// Non-blocking opens: a FIFO at the path must not hang the start. No open
// follows a symbolic link: a link there is refused, and whatever it points to
// stays as it was.
pid_file_claim claim_pid_file()
{
    int read_error = 0;
    {
        const unique_fd existing(
            open(pid_file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
        if (existing.valid())
            return pid_file_claim::another_instance;
        read_error = errno;
    }
    // A file that exists but cannot be read is no instance: it is taken over.
    // Where there was none, the file is created exclusively, so that of two
    // starts at the same moment only one goes on.
    const bool absent = read_error == ENOENT;
    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC |
                      (absent ? O_EXCL : O_TRUNC);
    unique_fd fd(open(pid_file, flags, 0644));
    if (!fd.valid()) {
        if (absent && errno == EEXIST)
            return pid_file_claim::another_instance;
        report("cannot create %s: %s", pid_file, strerror(errno));
        return pid_file_claim::failed;
    }
    // Readable by its owner whatever the umask, which otherwise applies: a
    // second start by the same user must see the file, not take it over.
    // Taken over from another owner, it may not be ours to change.
    struct stat st{};
    if (fstat(fd.get(), &st) == 0 && (st.st_mode & S_IRUSR) == 0)
        (void)fchmod(fd.get(), (st.st_mode & 07777U) | S_IRUSR);
    char text[24];
    const char *end = put_decimal(text, static_cast<unsigned long>(getpid()));
    const auto len = static_cast<std::size_t>(end - text);
    const ssize_t written = write(fd.get(), text, len);
    int error = written < 0 ? errno : (static_cast<std::size_t>(written) != len ? EIO : 0);
    if (close(fd.release()) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        report("cannot create %s: %s", pid_file, strerror(error));
        (void)unlink(pid_file);
        return pid_file_claim::failed;
    }
    return pid_file_claim::ours;
}

} // namespace

int main(int, char **)
{
    open_standard_descriptors();
    // A write to a pipe that nobody reads fails with EPIPE instead of killing
    // the daemon before it can remove its PID file.
    set_action(SIGPIPE, SIG_IGN, 0);
    // An ignored SIGCHLD survives execve, and with it the kernel reaps each
    // child the moment it ends: the lookup's child could then no longer be
    // waited for, and its process ID could be another process's by the time
    // it is killed. At the default action a child stays the daemon's until
    // it reaps it.
    set_action(SIGCHLD, SIG_DFL, 0);
    // Held back until the handlers are in place: a stop or wake signal that
    // comes in between is then handled as usual, and never kills the daemon
    // by its default action with the PID file left behind. A mask inherited
    // from the parent is cleared the same way.
    const sigset_t caught = caught_signal_set();
    sigprocmask(SIG_BLOCK, &caught, nullptr);
    switch (claim_pid_file()) {
    case pid_file_claim::another_instance:
        report_already_running();
        return status_already_running;
    case pid_file_claim::failed:
        return status_failed;
    case pid_file_claim::ours:
        break;
    }
    handler_init();
    sigprocmask(SIG_UNBLOCK, &caught, nullptr);

    // Counted from the end of one exchange to the start of the next; a caught
    // signal ends the sleep early and the next one is full length again.
    bool ready_told = false;
    while (ntpdate() == exchange_go_on) {
        // Ready once the clock has been tried, whatever came of it.
        if (!ready_told) {
            notify_ready();
            ready_told = true;
        }
        (void)sleep(poll_interval_s);
    }

    (void)unlink(pid_file);
    return status_failed;
}
