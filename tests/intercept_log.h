/* The record that the preloaded test library keeps of what the daemon
 * asked for: one line per call, appended to the file KELVO_CLOCK_LOG names
 * (nothing if it names none). */
#pragma once

#include <fcntl.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdint.h>

/* Nanoseconds of a simulated suspend so far, which the monotonic clock's
 * reads leave out (clock_intercept.c); fault_inject.c adds to it. */
extern int64_t kelvo_suspended_ns __attribute__((visibility("hidden")));

/* The C library's write(), which the library's write() stands in front of. */
ssize_t __write(int fd, const void *buf, size_t count);

static inline void log_line(const char *text)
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
