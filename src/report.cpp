#include "report.h"

#include <cstdarg>
#include <cstdio>

// A printf-style variadic: the format attribute in the header checks every call.
void report(const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
    // Nothing is left to tell anyone if standard error itself fails.
    (void)fprintf(stderr, "%s: ", program_name);
    va_list args;
    va_start(args, format);
    (void)vfprintf(stderr, format, args);
    va_end(args);
    (void)fputc('\n', stderr);
}
