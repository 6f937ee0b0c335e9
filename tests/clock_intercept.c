/* Test-only LD_PRELOAD library that stands in for the system clock.
 *
 * Every call that could set the clock or the kernel's time state is caught
 * here and recorded, never passed on: settimeofday, clock_settime, adjtimex
 * (and its other name ntp_adjtime), clock_adjtime and adjtime. The daemon's
 * reads of the wall clock, time(), gettimeofday() and clock_gettime() of
 * CLOCK_REALTIME or CLOCK_REALTIME_COARSE, return a fake time. Its reads of
 * CLOCK_MONOTONIC (and _COARSE, _RAW) leave out the time of a simulated
 * suspend (KELVO_SUSPEND_READABLE in fault_inject.c), which CLOCK_BOOTTIME
 * counts, as a real suspend does.
 *
 * Each call is written once, with the C library's own declaration, and the
 * library is built with the daemon's flags: where the daemon has a 64-bit
 * time_t on a 32-bit target, the headers give each of these the C library's
 * 64-bit-time name (__settimeofday64, ___adjtimex64, __clock_gettime64...),
 * and so the definitions here take the name the daemon calls.
 *
 *   KELVO_FAKE_TIME=SEC[.USEC]  a frozen clock at that Unix time
 *   KELVO_FAKE_OFFSET=SEC       the real clock shifted by SEC seconds
 *   KELVO_CLOCK_LOG=PATH        "step SEC USEC FROM_SEC FROM_USEC" per clock
 *                               setting, "time SEC" per time() read,
 *                               "timex MODES STATUS MAXERROR ESTERROR" per
 *                               adjtimex-like call (MODES in hex) and
 *                               "adjtime SEC USEC" per slew asked for; the
 *                               fault injections (fault_inject.c) write
 *                               their lines there too
 *   KELVO_CLOCK_REFUSE=1        every clock setting and adjtimex-like call
 *                               fails with EPERM, as without the privilege;
 *                               logged as "refused" and "timex-refused"
 *   KELVO_TIMEX_FAIL=ERRNO      every adjtimex-like call fails with that
 *                               errno number; logged as "timex-refused"
 *   KELVO_COUNT_CLOCK_CALLS=1   each call caught above also makes one
 *                               read-only adjtimex system call (modes 0,
 *                               which changes nothing), so that strace
 *                               counts the calls the daemon would make
 *   KELVO_CLOCK_JUMP=MS:SEC     MS milliseconds after the daemon's first read
 *                               of the wall clock (its first request's stamp)
 *                               the fake clock moves by SEC seconds, as when
 *                               someone else sets the clock; logged as
 *                               "jump SEC" at the read that first sees it
 *
 * A step moves the fake clock, as it would move a real one.
 */
#define _GNU_SOURCE
#include "intercept_log.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>

static int configured;
static int frozen;
static int64_t frozen_ns;
static int64_t offset_ns;
static int jump_pending;
static int64_t jump_at_ns; /* on the monotonic clock */
static int64_t jump_by_ns;
int64_t kelvo_suspended_ns;

/* The C library's clock_gettime, under the name the daemon's headers give
 * it: this library defines that name itself, so the real one is looked up
 * past it. Through the C library (the vDSO, no system call), so that the
 * benchmark counts only the daemon's own. */
#ifdef __USE_TIME_BITS64
#define REAL_CLOCK_GETTIME "__clock_gettime64"
#else
#define REAL_CLOCK_GETTIME "clock_gettime"
#endif
static int real_clock_gettime(clockid_t clock, struct timespec *t)
{
    static int (*real)(clockid_t, struct timespec *);
    if (real == NULL)
        *(void **)&real = dlsym(RTLD_NEXT, REAL_CLOCK_GETTIME);
    return real(clock, t);
}

static int64_t real_read_ns(clockid_t clock)
{
    struct timespec t = {0, 0};
    real_clock_gettime(clock, &t);
    return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec;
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

static int64_t floor_div(int64_t a, int64_t b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

static void split(int64_t ns, int64_t *sec, int64_t *sub_ns)
{
    *sec = floor_div(ns, 1000000000LL);
    *sub_ns = ns - *sec * 1000000000LL;
}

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
static int record_timex(const struct timex *tx)
{
    count_call();
    int error = 0;
    const int refused = refused_with("KELVO_TIMEX_FAIL", &error);
    char line[112];
    snprintf(line, sizeof line, "%s %#x %d %lld %lld\n", refused ? "timex-refused" : "timex",
             tx->modes, tx->status, (long long)tx->maxerror, (long long)tx->esterror);
    log_line(line);
    if (refused) {
        errno = error;
        return -1;
    }
    return (tx->modes & ADJ_STATUS) != 0 && (tx->status & STA_UNSYNC) != 0 ? TIME_ERROR : TIME_OK;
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

time_t time(time_t *out)
{
    int64_t sec, sub;
    split(now_ns(), &sec, &sub);
    char line[48];
    snprintf(line, sizeof line, "time %lld\n", (long long)sec);
    log_line(line);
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

/* A step of the wall clock moves the wall clock's reads, and a simulated
 * suspend is missing from the monotonic clock's; CLOCK_BOOTTIME and the
 * others are read as they are. */
int clock_gettime(clockid_t clock, struct timespec *ts)
{
    if (clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_COARSE ||
        clock == CLOCK_MONOTONIC_RAW) {
        int64_t sec, sub;
        split(real_read_ns(clock) - kelvo_suspended_ns, &sec, &sub);
        ts->tv_sec = (time_t)sec;
        ts->tv_nsec = (long)sub;
        return 0;
    }
    if (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE)
        return real_clock_gettime(clock, ts);
    int64_t sec, sub;
    split(now_ns(), &sec, &sub);
    ts->tv_sec = (time_t)sec;
    ts->tv_nsec = (long)sub;
    return 0;
}

int clock_settime(clockid_t clock, const struct timespec *ts)
{
    if (clock != CLOCK_REALTIME) {
        errno = EPERM;
        return -1;
    }
    return record_step(ts->tv_sec, ts->tv_nsec / 1000);
}

int adjtimex(struct timex *tx) { return record_timex(tx); }

/* With a 64-bit time_t on a 32-bit target the headers give ntp_adjtime the
 * very name of adjtimex, which the definition above then is. */
#ifndef __USE_TIME_BITS64
int ntp_adjtime(struct timex *tx) __attribute__((alias("adjtimex")));
#endif

int clock_adjtime(clockid_t clock, struct timex *tx)
{
    if (clock != CLOCK_REALTIME) {
        errno = EPERM;
        return -1;
    }
    return record_timex(tx);
}

int adjtime(const struct timeval *delta, struct timeval *old)
{
    if (old != NULL)
        memset(old, 0, sizeof *old);
    return delta == NULL ? 0 : record_slew(delta->tv_sec, delta->tv_usec);
}
