// Entry, hourly loop, single instance and signals.
#include "kelvo_config.h"
#include "ntp_client.h"
#include "report.h"
#include "unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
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

void handler_init()
{
    struct sigaction action{};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT})
        sigaction(sig, &action, nullptr);
}

// The file's presence is the lock; its content is for the operator. Plain
// open and write keep stdio and its printf engine out of the daemon's normal
// path: on small boxes those are pages of memory that nothing else needs.
bool instance_running()
{
    const unique_fd fd(open(pid_file, O_RDONLY | O_CLOEXEC));
    return fd.valid();
}

// The process ID in decimal, as "%d" writes it; returns the length.
std::size_t format_pid(pid_t pid, char (&text)[24])
{
    char reversed[24];
    std::size_t len = 0;
    auto value = static_cast<unsigned long>(pid);
    do {
        reversed[len++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < len; ++i)
        text[i] = reversed[len - 1 - i];
    return len;
}

void report_already_running()
{
    const time_t now = time(nullptr);
    printf("%24.24s Already running status.\n", ctime(&now));
}

bool write_pid_file()
{
    unique_fd fd(open(pid_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        report("cannot create %s: %s", pid_file, strerror(errno));
        return false;
    }
    char text[24];
    const std::size_t len = format_pid(getpid(), text);
    const ssize_t written = write(fd.get(), text, len);
    int error = written < 0 ? errno : (static_cast<std::size_t>(written) != len ? EIO : 0);
    if (close(fd.release()) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        report("cannot create %s: %s", pid_file, strerror(error));
        (void)unlink(pid_file);
        return false;
    }
    return true;
}

} // namespace

int main(int, char **)
{
    if (instance_running()) {
        report_already_running();
        return status_already_running;
    }
    if (!write_pid_file())
        return status_failed;
    handler_init();

    // Counted from the end of one exchange to the start of the next; a caught
    // signal ends the sleep early and the next one is full length again.
    while (ntpdate() == exchange_go_on)
        (void)sleep(poll_interval_s);

    (void)unlink(pid_file);
    return status_failed;
}
