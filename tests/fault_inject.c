/* The faults that the tests cannot bring about from outside, injected into
 * calls that are not clock calls, and the calls the tests follow in the
 * record. Built into the same preloaded library as clock_intercept.c, with
 * the daemon's flags, so that each call here takes the name the daemon calls
 * (open64, __prctl_time64... where a 32-bit target has 64-bit file offsets
 * and time_t).
 *
 *   KELVO_FAIL_SOCKET=ERRNO     every socket() fails with that errno number,
 *                               as on a process out of descriptors
 *   KELVO_FAIL_PIPE=ERRNO       every pipe2() fails with that errno number:
 *                               a name lookup that cannot start
 *   KELVO_FAIL_FORK=ERRNO       every fork() fails with that errno number:
 *                               a name lookup that cannot start
 *   KELVO_FAIL_LOOKUP=ERRNO     every getaddrinfo() fails with EAI_SYSTEM and
 *                               that errno number, as where a system call
 *                               of the resolver fails
 *   KELVO_PHANTOM_POLL=N        the first N poll() calls report their
 *                               descriptors readable at once, with nothing
 *                               to read: a datagram that woke poll() and that
 *                               the kernel then dropped (a bad checksum);
 *                               logged as "phantom poll"
 *   KELVO_STALL_READABLE=MS     the first poll() that finds a descriptor
 *                               readable returns MS milliseconds later, as
 *                               when the daemon is stalled between a
 *                               datagram's arrival and its reading (a frozen
 *                               cgroup, SIGSTOP); logged as "stall MS"
 *   KELVO_SUSPEND_READABLE=MS   the same, as a suspend of the machine: the
 *                               pause is left out of CLOCK_MONOTONIC's
 *                               reads from then on, and CLOCK_BOOTTIME
 *                               counts it; logged as "suspend MS"
 *   KELVO_SHORT_WRITE=PATH      a write() of more than one byte to the file
 *                               at PATH writes all but the last byte
 *   KELVO_SLOW_CHECK=PATH       a read-only open() of PATH returns 300 ms
 *                               late: two starts then meet between the
 *                               single-instance check and the PID file
 *   KELVO_SIGNAL_AT_CREATE=N:PATH  signal N is raised the moment an open()
 *                               creates PATH: a signal that lands between
 *                               the PID file and the daemon's handlers
 *   KELVO_SLOW_PDEATHSIG=MS     prctl(PR_SET_PDEATHSIG) is made MS
 *                               milliseconds late: the daemon can end before
 *                               its lookup's child is tied to it; logged as
 *                               "late pdeathsig" as the pause begins
 *
 * Logged in KELVO_CLOCK_LOG whatever the switches: "sleep N" before each
 * sleep() starts (the exchange is over), after "sleep-at NS"; "send-at NS"
 * before each send() (a request leaves), NS being CLOCK_BOOTTIME's
 * nanoseconds at the call, so that a test measures the daemon's waits on
 * the daemon's own side, whenever the test itself gets to look; and every
 * kill() and waitpid(), passed on, as "kill PID SIG ERRNO" and "waitpid PID
 * RESULT" (the PID reaped, or minus the errno number): what the daemon does
 * with its lookup's child.
 */
#define _GNU_SOURCE
#include "intercept_log.h"

#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

/* The errno number a KELVO_FAIL_ variable holds; 0 where it is not set. */
static int injected_error(const char *variable)
{
    const char *fail = getenv(variable);
    return fail != NULL && *fail != '\0' ? atoi(fail) : 0;
}

static void pause_ms(long ms)
{
    struct timespec pause = {(time_t)(ms / 1000), (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

/* "KIND NS": the moment of a call, on CLOCK_BOOTTIME. */
static void log_moment(const char *kind)
{
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_BOOTTIME, &now);
    char line[64];
    snprintf(line, sizeof line, "%s %lld\n", kind,
             (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    log_line(line);
}

/* socket() needs a free descriptor at a moment when the PID file's is
 * closed again: a failure the tests cannot bring about from outside. */
int socket(int domain, int type, int protocol)
{
    const int error = injected_error("KELVO_FAIL_SOCKET");
    if (error != 0) {
        errno = error;
        return -1;
    }
    return (int)syscall(SYS_socket, domain, type, protocol);
}

int pipe2(int fds[2], int flags)
{
    const int error = injected_error("KELVO_FAIL_PIPE");
    if (error != 0) {
        errno = error;
        return -1;
    }
    return (int)syscall(SYS_pipe2, fds, flags);
}

pid_t fork(void)
{
    const int error = injected_error("KELVO_FAIL_FORK");
    if (error != 0) {
        errno = error;
        return -1;
    }
    static pid_t (*real)(void);
    if (real == NULL)
        *(void **)&real = dlsym(RTLD_NEXT, "fork");
    return real();
}

/* A resolver whose system call failed; otherwise the C library's own. */
int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                struct addrinfo **found)
{
    const int error = injected_error("KELVO_FAIL_LOOKUP");
    if (error != 0) {
        errno = error;
        return EAI_SYSTEM;
    }
    static int (*real)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    if (real == NULL)
        *(void **)&real = dlsym(RTLD_NEXT, "getaddrinfo");
    return real(node, service, hints, found);
}

/* The C library's poll(), which this library's poll() stands in front of. */
int __poll(struct pollfd *fds, nfds_t count, int timeout);

int poll(struct pollfd *fds, nfds_t count, int timeout)
{
    static long phantoms = -1;
    if (phantoms < 0) {
        const char *text = getenv("KELVO_PHANTOM_POLL");
        phantoms = text != NULL ? atol(text) : 0;
    }
    if (phantoms > 0 && count > 0) {
        --phantoms;
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            fds[i].revents = (short)(fds[i].events & POLLIN);
            ready += fds[i].revents != 0;
        }
        log_line("phantom poll\n");
        return ready;
    }
    const int ready = __poll(fds, count, timeout);
    static int stalled;
    const char *stall = getenv("KELVO_STALL_READABLE");
    const char *suspend = getenv("KELVO_SUSPEND_READABLE");
    const int suspended = suspend != NULL && *suspend != '\0';
    if (!suspended && (stall == NULL || *stall == '\0'))
        return ready;
    int readable = 0;
    for (nfds_t i = 0; ready > 0 && i < count; ++i)
        readable |= (fds[i].revents & POLLIN) != 0;
    if (readable && !stalled) {
        stalled = 1;
        const long ms = atol(suspended ? suspend : stall);
        pause_ms(ms);
        if (suspended)
            kelvo_suspended_ns += ms * 1000000LL;
        char line[48];
        snprintf(line, sizeof line, "%s %ld\n", suspended ? "suspend" : "stall", ms);
        log_line(line);
    }
    return ready;
}

/* send() passed on, its moment logged: a request leaves. */
ssize_t send(int fd, const void *buf, size_t len, int flags)
{
    log_moment("send-at");
    static ssize_t (*real)(int, const void *, size_t, int);
    if (real == NULL)
        *(void **)&real = dlsym(RTLD_NEXT, "send");
    return real(fd, buf, len, flags);
}

/* A write that stops short, as on a disk that fills up in the middle of it. */
ssize_t write(int fd, const void *buf, size_t count)
{
    const char *path = getenv("KELVO_SHORT_WRITE");
    struct stat target, written;
    if (path != NULL && *path != '\0' && count > 1 && stat(path, &target) == 0 &&
        fstat(fd, &written) == 0 && target.st_dev == written.st_dev &&
        target.st_ino == written.st_ino)
        count -= 1;
    return __write(fd, buf, count);
}

/* open() itself, through the system call, so that no dlsym is needed. */
int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = (mode_t)va_arg(args, int);
        va_end(args);
    }
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
    const int saved = errno;
    const char *slow = getenv("KELVO_SLOW_CHECK");
    if (slow != NULL && strcmp(path, slow) == 0 && (flags & O_ACCMODE) == O_RDONLY) {
        struct timespec pause = {0, 300000000};
        nanosleep(&pause, NULL);
    }
    const char *at_create = getenv("KELVO_SIGNAL_AT_CREATE");
    if (at_create != NULL && fd >= 0 && (flags & O_CREAT) != 0) {
        char *target = NULL;
        const long sig = strtol(at_create, &target, 10);
        if (*target == ':' && strcmp(path, target + 1) == 0)
            raise((int)sig);
    }
    errno = saved;
    return fd;
}

/* prctl() itself, through the system call, which takes its four further
 * arguments whatever the option, as the C library's does. */
int prctl(int option, ...)
{
    va_list args;
    va_start(args, option);
    const unsigned long arg2 = va_arg(args, unsigned long), arg3 = va_arg(args, unsigned long),
                        arg4 = va_arg(args, unsigned long), arg5 = va_arg(args, unsigned long);
    va_end(args);
    const char *slow = getenv("KELVO_SLOW_PDEATHSIG");
    if (option == PR_SET_PDEATHSIG && slow != NULL && *slow != '\0') {
        const long ms = atol(slow);
        log_line("late pdeathsig\n");
        struct timespec pause = {(time_t)(ms / 1000), (ms % 1000) * 1000000L};
        nanosleep(&pause, NULL);
    }
    return (int)syscall(SYS_prctl, option, arg2, arg3, arg4, arg5);
}

int kill(pid_t pid, int sig)
{
    const int result = (int)syscall(SYS_kill, pid, sig);
    const int error = result == 0 ? 0 : errno;
    char line[64];
    snprintf(line, sizeof line, "kill %d %d %d\n", (int)pid, sig, error);
    log_line(line);
    errno = error;
    return result;
}

pid_t waitpid(pid_t pid, int *status, int options)
{
    const pid_t result = (pid_t)syscall(SYS_wait4, pid, status, options, NULL);
    const int error = result < 0 ? errno : 0;
    char line[64];
    snprintf(line, sizeof line, "waitpid %d %d\n", (int)pid, result < 0 ? -error : (int)result);
    log_line(line);
    errno = error;
    return result;
}

/* A marker for the tests: the exchange is over and the daemon now sleeps. */
unsigned int sleep(unsigned int seconds)
{
    log_moment("sleep-at");
    char line[32];
    snprintf(line, sizeof line, "sleep %u\n", seconds);
    log_line(line);
    /* sleep() itself, through a call that is not intercepted. */
    struct timespec want = {(time_t)seconds, 0}, left = {0, 0};
    if (nanosleep(&want, &left) == 0)
        return 0;
    return (unsigned int)left.tv_sec + (left.tv_nsec > 0);
}
