/* Test-only LD_PRELOAD library that stands in for the system clock.
 *
 * Every call that could set the clock or the kernel's time state is caught
 * here and recorded, never passed on: settimeofday, clock_settime, adjtimex
 * (and its other names __adjtimex and ntp_adjtime), clock_adjtime, adjtime
 * and, for 32-bit builds with a 64-bit time_t, their 64-bit-time names
 * (__settimeofday64, ___adjtimex64, __clock_adjtime64, ...). The daemon's
 * reads of the wall clock, time(), gettimeofday() and clock_gettime() of
 * CLOCK_REALTIME or CLOCK_REALTIME_COARSE (and __time64, __gettimeofday64,
 * __clock_gettime64), return a fake time:
 *
 *   KELVO_FAKE_TIME=SEC[.USEC]  a frozen clock at that Unix time
 *   KELVO_FAKE_OFFSET=SEC       the real clock shifted by SEC seconds
 *   KELVO_CLOCK_LOG=PATH        "step SEC USEC FROM_SEC FROM_USEC" per clock
 *                               setting, "time SEC" per time() read and
 *                               "sleep N" before each sleep() starts
 *                               "timex MODES STATUS MAXERROR ESTERROR" per
 *                               adjtimex-like call (MODES in hex) and
 *                               "adjtime SEC USEC" per slew asked for
 *   KELVO_CLOCK_REFUSE=1        every clock setting and adjtimex-like call
 *                               fails with EPERM, as without the privilege;
 *                               logged as "refused" and "timex-refused"
 *   KELVO_TIMEX_FAIL=ERRNO      every adjtimex-like call fails with that
 *                               errno number; logged as "timex-refused"
 *   KELVO_COUNT_CLOCK_CALLS=1   each call caught above also makes one
 *                               read-only adjtimex system call (modes 0,
 *                               which changes nothing), so that strace
 *                               counts the calls the daemon would make
 *   KELVO_SLOW_CHECK=PATH       a read-only open() of PATH returns 300 ms
 *                               late: two starts then meet between the
 *                               single-instance check and the PID file
 *   KELVO_FAIL_SOCKET=ERRNO     every socket() fails with that errno number,
 *                               as on a process out of descriptors
 *   KELVO_FAIL_PIPE=ERRNO       every pipe2() fails with that errno number:
 *                               a name lookup that cannot start
 *   KELVO_FAIL_LOOKUP=ERRNO     every getaddrinfo() fails with EAI_SYSTEM and
 *                               that errno number, as where a system call
 *                               of the resolver fails
 *   KELVO_SLOW_PDEATHSIG=MS     prctl(PR_SET_PDEATHSIG) is made MS
 *                               milliseconds late: the daemon can end before
 *                               its lookup's child is tied to it; logged as
 *                               "late pdeathsig" as the pause begins
 *   KELVO_SIGNAL_AT_CREATE=N:PATH  signal N is raised the moment an open()
 *                               creates PATH: a signal that lands between
 *                               the PID file and the daemon's handlers
 *   KELVO_CLOCK_JUMP=MS:SEC     MS milliseconds after the daemon's first read
 *                               of the wall clock (its first request's stamp)
 *                               the fake clock moves by SEC seconds, as when
 *                               someone else sets the clock; logged as
 *                               "jump SEC" at the read that first sees it
 *   KELVO_PHANTOM_POLL=N        the first N poll() calls report their
 *                               descriptors readable at once, with nothing
 *                               to read: a datagram that woke poll() and that
 *                               the kernel then dropped (a bad checksum);
 *                               logged as "phantom poll"
 *   KELVO_SHORT_WRITE=PATH      a write() of more than one byte to the file
 *                               at PATH writes all but the last byte
 *   KELVO_STALL_READABLE=MS     the first poll() that finds a descriptor
 *                               readable returns MS milliseconds later, as
 *                               when the daemon is stalled between a
 *                               datagram's arrival and its reading; logged
 *                               as "stall MS"
 *   KELVO_FAIL_FORK=ERRNO       every fork() fails with that errno number:
 *                               a name lookup that cannot start
 *
 * Every kill() and waitpid() is passed on and logged, "kill PID SIG ERRNO"
 * and "waitpid PID RESULT" (the PID reaped, or minus the errno number): what
 * the daemon does with its lookup's child.
 *
 * A step moves the fake clock, as it would move a real one.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <signal.h>
#include <stdarg.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct ts64 { int64_t sec; int64_t nsec; };
struct tv64 { int64_t sec; int64_t usec; };
/* The head of struct timex with a 64-bit time_t on a 32-bit build (and of
 * the native one on x86_64); nothing after `status` is read. */
struct timex64 {
    unsigned int modes;
    int pad;
    int64_t offset, freq, maxerror, esterror;
    int status;
};

static int configured;
static int frozen;
static int64_t frozen_ns;
static int64_t offset_ns;
static int jump_pending;
static int64_t jump_at_ns; /* on the monotonic clock */
static int64_t jump_by_ns;

/* The C library's clock_gettime of 64-bit time: this library defines the
 * name itself, so the real one is looked up past it. Through the C library
 * (the vDSO, no system call), so that the benchmark counts only the daemon's
 * own. A 64-bit struct timespec has the layout of struct ts64. */
#ifdef SYS_clock_gettime64
#define REAL_CLOCK_GETTIME "__clock_gettime64"
#else
#define REAL_CLOCK_GETTIME "clock_gettime"
#endif
static int real_clock_gettime(clockid_t clock, struct ts64 *t)
{
    static int (*real)(clockid_t, struct ts64 *);
    if (real == NULL)
        *(void **)&real = dlsym(RTLD_NEXT, REAL_CLOCK_GETTIME);
    return real(clock, t);
}

static int64_t real_read_ns(clockid_t clock)
{
    struct ts64 t = {0, 0};
    real_clock_gettime(clock, &t);
    return t.sec * 1000000000LL + t.nsec;
}

static int64_t real_ns(void) { return real_read_ns(CLOCK_REALTIME); }

static void configure(void)
{
    if (configured)
        return;
    configured = 1;
    const char *fixed = getenv("KELVO_FAKE_TIME");
    const char *offset = getenv("KELVO_FAKE_OFFSET");
    if (fixed != NULL && *fixed != '\0') {
        char *end = NULL;
        frozen = 1;
        frozen_ns = strtoll(fixed, &end, 10) * 1000000000LL;
        if (end != NULL && *end == '.')
            frozen_ns += strtoll(end + 1, NULL, 10) * 1000LL;
    } else if (offset != NULL && *offset != '\0') {
        offset_ns = strtoll(offset, NULL, 10) * 1000000000LL;
    }
    const char *jump = getenv("KELVO_CLOCK_JUMP");
    if (jump != NULL && *jump != '\0') {
        char *end = NULL;
        const long long after_ms = strtoll(jump, &end, 10);
        if (end != NULL && *end == ':') {
            jump_pending = 1;
            jump_at_ns = real_read_ns(CLOCK_MONOTONIC) + after_ms * 1000000LL;
            jump_by_ns = strtoll(end + 1, NULL, 10) * 1000000000LL;
        }
    }
}

static void log_line(const char *text);

static int64_t now_ns(void)
{
    configure();
    if (jump_pending && real_read_ns(CLOCK_MONOTONIC) >= jump_at_ns) {
        jump_pending = 0;
        if (frozen)
            frozen_ns += jump_by_ns;
        else
            offset_ns += jump_by_ns;
        char line[48];
        snprintf(line, sizeof line, "jump %lld\n", (long long)(jump_by_ns / 1000000000LL));
        log_line(line);
    }
    return frozen ? frozen_ns : real_ns() + offset_ns;
}

/* The C library's write(), which this library's write() stands in front of. */
ssize_t __write(int fd, const void *buf, size_t count);

static void log_line(const char *text)
{
    const char *path = getenv("KELVO_CLOCK_LOG");
    if (path == NULL || *path == '\0')
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t ignored = __write(fd, text, strlen(text));
    (void)ignored;
    close(fd);
}

static void split(int64_t ns, int64_t *sec, int64_t *sub_ns);

static void count_call(void)
{
    const char *count = getenv("KELVO_COUNT_CLOCK_CALLS");
    if (count == NULL || *count == '\0')
        return;
    struct timex read_only;
    memset(&read_only, 0, sizeof read_only);
    (void)syscall(SYS_adjtimex, &read_only);
}

static int refused_with(const char *fail_variable, int *error)
{
    const char *refuse = getenv("KELVO_CLOCK_REFUSE");
    if (refuse != NULL && *refuse != '\0') {
        *error = EPERM;
        return 1;
    }
    const char *fail = fail_variable != NULL ? getenv(fail_variable) : NULL;
    if (fail != NULL && *fail != '\0') {
        *error = atoi(fail);
        return 1;
    }
    return 0;
}

static int record_step(int64_t sec, int64_t usec)
{
    count_call();
    int64_t from_sec, from_ns;
    split(now_ns(), &from_sec, &from_ns);
    int error = 0;
    const int refused = refused_with(NULL, &error);
    char line[96];
    snprintf(line, sizeof line, "%s %lld %lld %lld %lld\n", refused ? "refused" : "step",
             (long long)sec, (long long)usec, (long long)from_sec, (long long)(from_ns / 1000));
    log_line(line);
    if (refused) {
        errno = error;
        return -1;
    }
    const int64_t target = sec * 1000000000LL + usec * 1000LL;
    if (frozen)
        frozen_ns = target;
    else
        offset_ns = target - real_ns();
    return 0;
}

/* Nothing of the kernel's time state is read or set: the call is recorded
 * and answered as the kernel answers a clock it counts synchronised, or not. */
static int record_timex(unsigned int modes, int status, int64_t maxerror, int64_t esterror)
{
    count_call();
    int error = 0;
    const int refused = refused_with("KELVO_TIMEX_FAIL", &error);
    char line[112];
    snprintf(line, sizeof line, "%s %#x %d %lld %lld\n", refused ? "timex-refused" : "timex",
             modes, status, (long long)maxerror, (long long)esterror);
    log_line(line);
    if (refused) {
        errno = error;
        return -1;
    }
    return (modes & ADJ_STATUS) != 0 && (status & STA_UNSYNC) != 0 ? TIME_ERROR : TIME_OK;
}

static int record_slew(int64_t sec, int64_t usec)
{
    count_call();
    int error = 0;
    const int refused = refused_with("KELVO_TIMEX_FAIL", &error);
    char line[80];
    snprintf(line, sizeof line, "%s %lld %lld\n", refused ? "adjtime-refused" : "adjtime",
             (long long)sec, (long long)usec);
    log_line(line);
    if (refused) {
        errno = error;
        return -1;
    }
    return 0;
}

static int64_t floor_div(int64_t a, int64_t b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

static void split(int64_t ns, int64_t *sec, int64_t *sub_ns)
{
    *sec = floor_div(ns, 1000000000LL);
    *sub_ns = ns - *sec * 1000000000LL;
}

/* The names a build with the native time_t calls. */

static void record_read(int64_t sec)
{
    char line[48];
    snprintf(line, sizeof line, "time %lld\n", (long long)sec);
    log_line(line);
}

time_t time(time_t *out)
{
    int64_t sec, sub;
    split(now_ns(), &sec, &sub);
    record_read(sec);
    if (out != NULL)
        *out = (time_t)sec;
    return (time_t)sec;
}

int gettimeofday(struct timeval *restrict tv, void *restrict tz)
{
    (void)tz;
    int64_t sec, sub;
    split(now_ns(), &sec, &sub);
    tv->tv_sec = (time_t)sec;
    tv->tv_usec = (suseconds_t)(sub / 1000);
    return 0;
}

int settimeofday(const struct timeval *tv, const struct timezone *tz)
{
    (void)tz;
    if (tv == NULL)
        return 0;
    return record_step(tv->tv_sec, tv->tv_usec);
}

/* A step of the wall clock moves these; the others are read as they are. */
static int read_clock(clockid_t clock, struct ts64 *t)
{
    if (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE)
        return real_clock_gettime(clock, t);
    split(now_ns(), &t->sec, &t->nsec);
    return 0;
}

int clock_gettime(clockid_t clock, struct timespec *ts)
{
    struct ts64 t = {0, 0};
    const int result = read_clock(clock, &t);
    if (result == 0) {
        ts->tv_sec = (time_t)t.sec;
        ts->tv_nsec = (long)t.nsec;
    }
    return result;
}

int clock_settime(clockid_t clock, const struct timespec *ts)
{
    if (clock != CLOCK_REALTIME) {
        errno = EPERM;
        return -1;
    }
    return record_step(ts->tv_sec, ts->tv_nsec / 1000);
}

int adjtimex(struct timex *tx)
{
    return record_timex(tx->modes, tx->status, tx->maxerror, tx->esterror);
}

int __adjtimex(struct timex *tx)
{
    return adjtimex(tx);
}

int ntp_adjtime(struct timex *tx) __attribute__((alias("adjtimex")));

int clock_adjtime(clockid_t clock, struct timex *tx)
{
    if (clock != CLOCK_REALTIME) {
        errno = EPERM;
        return -1;
    }
    return adjtimex(tx);
}

int adjtime(const struct timeval *delta, struct timeval *old)
{
    if (old != NULL)
        memset(old, 0, sizeof *old);
    return delta == NULL ? 0 : record_slew(delta->tv_sec, delta->tv_usec);
}

/* The names a 32-bit build with _TIME_BITS=64 calls. */

int64_t __time64(int64_t *out)
{
    int64_t sec, sub;
    split(now_ns(), &sec, &sub);
    record_read(sec);
    if (out != NULL)
        *out = sec;
    return sec;
}

int __gettimeofday64(struct tv64 *tv, void *tz)
{
    (void)tz;
    if (tv != NULL) {
        int64_t sub;
        split(now_ns(), &tv->sec, &sub);
        tv->usec = sub / 1000;
    }
    return 0;
}

int __settimeofday64(const struct tv64 *tv, const void *tz)
{
    (void)tz;
    if (tv == NULL)
        return 0;
    return record_step(tv->sec, tv->usec);
}

int __clock_gettime64(clockid_t clock, struct ts64 *ts) { return read_clock(clock, ts); }

int __clock_settime64(clockid_t clock, const struct ts64 *ts)
{
    if (clock != CLOCK_REALTIME) {
        errno = EPERM;
        return -1;
    }
    return record_step(ts->sec, ts->nsec / 1000);
}

int ___adjtimex64(struct timex64 *tx)
{
    return record_timex(tx->modes, tx->status, tx->maxerror, tx->esterror);
}

/* Not exported by every glibc, yet the names its headers have used. */
int __adjtimex64(struct timex64 *tx) __attribute__((alias("___adjtimex64")));
int __ntp_adjtime64(struct timex64 *tx) __attribute__((alias("___adjtimex64")));

int __clock_adjtime64(clockid_t clock, struct timex64 *tx)
{
    if (clock != CLOCK_REALTIME) {
        errno = EPERM;
        return -1;
    }
    return ___adjtimex64(tx);
}

int __adjtime64(const struct tv64 *delta, struct tv64 *old)
{
    if (old != NULL)
        memset(old, 0, sizeof *old);
    return delta == NULL ? 0 : record_slew(delta->sec, delta->usec);
}

/* A failure the tests cannot bring about from outside: socket() needs a free
 * descriptor at a moment when the PID file's is closed again. */
int socket(int domain, int type, int protocol)
{
    const char *fail = getenv("KELVO_FAIL_SOCKET");
    if (fail != NULL && *fail != '\0') {
        errno = atoi(fail);
        return -1;
    }
    return (int)syscall(SYS_socket, domain, type, protocol);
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
    if (ready > 0 && !stalled && stall != NULL && *stall != '\0') {
        int readable = 0;
        for (nfds_t i = 0; i < count; ++i)
            readable |= (fds[i].revents & POLLIN) != 0;
        if (readable) {
            stalled = 1;
            const long ms = atol(stall);
            struct timespec pause = {(time_t)(ms / 1000), (ms % 1000) * 1000000L};
            while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
            }
            char line[48];
            snprintf(line, sizeof line, "stall %ld\n", ms);
            log_line(line);
        }
    }
    return ready;
}

/* A write that stops short, as on a disk that fills up in the middle of it.
 * The 64-bit stat calls: a 32-bit build would fail on a large inode number. */
ssize_t write(int fd, const void *buf, size_t count)
{
    const char *path = getenv("KELVO_SHORT_WRITE");
    struct stat64 target, written;
    if (path != NULL && *path != '\0' && count > 1 && stat64(path, &target) == 0 &&
        fstat64(fd, &written) == 0 && target.st_dev == written.st_dev &&
        target.st_ino == written.st_ino)
        count -= 1;
    return __write(fd, buf, count);
}

pid_t fork(void)
{
    const char *fail = getenv("KELVO_FAIL_FORK");
    if (fail != NULL && *fail != '\0') {
        errno = atoi(fail);
        return -1;
    }
    static pid_t (*real)(void);
    if (real == NULL)
        *(void **)&real = dlsym(RTLD_NEXT, "fork");
    return real();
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

int pipe2(int fds[2], int flags)
{
    const char *fail = getenv("KELVO_FAIL_PIPE");
    if (fail != NULL && *fail != '\0') {
        errno = atoi(fail);
        return -1;
    }
    return (int)syscall(SYS_pipe2, fds, flags);
}

/* A resolver whose system call failed; otherwise the C library's own. */
int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                struct addrinfo **found)
{
    const char *fail = getenv("KELVO_FAIL_LOOKUP");
    if (fail != NULL && *fail != '\0') {
        errno = atoi(fail);
        return EAI_SYSTEM;
    }
    static int (*real)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    if (real == NULL)
        *(void **)&real = dlsym(RTLD_NEXT, "getaddrinfo");
    return real(node, service, hints, found);
}

/* prctl() itself, through the system call, which takes its four further
 * arguments whatever the option, as the C library's does. */
static int prctl_call(int option, va_list args)
{
    const unsigned long arg2 = va_arg(args, unsigned long), arg3 = va_arg(args, unsigned long),
                        arg4 = va_arg(args, unsigned long), arg5 = va_arg(args, unsigned long);
    const char *slow = getenv("KELVO_SLOW_PDEATHSIG");
    if (option == PR_SET_PDEATHSIG && slow != NULL && *slow != '\0') {
        const long ms = atol(slow);
        log_line("late pdeathsig\n");
        struct timespec pause = {(time_t)(ms / 1000), (ms % 1000) * 1000000L};
        nanosleep(&pause, NULL);
    }
    return (int)syscall(SYS_prctl, option, arg2, arg3, arg4, arg5);
}

int prctl(int option, ...)
{
    va_list args;
    va_start(args, option);
    const int result = prctl_call(option, args);
    va_end(args);
    return result;
}

/* The name a 32-bit build with _TIME_BITS=64 calls. */
int __prctl_time64(int option, ...)
{
    va_list args;
    va_start(args, option);
    const int result = prctl_call(option, args);
    va_end(args);
    return result;
}

/* A marker for the tests: the exchange is over and the daemon now sleeps. */
unsigned int sleep(unsigned int seconds)
{
    char line[32];
    snprintf(line, sizeof line, "sleep %u\n", seconds);
    log_line(line);
    /* sleep() itself, through a call that is not intercepted. */
    struct timespec want = {(time_t)seconds, 0}, left = {0, 0};
    if (nanosleep(&want, &left) == 0)
        return 0;
    return (unsigned int)left.tv_sec + (left.tv_nsec > 0);
}

/* open() itself, through the system call, so that no dlsym is needed; a
 * 32-bit build with 64-bit file offsets calls it as open64(). */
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

int open64(const char *path, int flags, ...) __attribute__((alias("open")));
