#include "report.h"

#include "line_output.h"
#include "text_format.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <ctime>

// A printf-style variadic: the format attribute in the header checks every call.
// The few conversions the lines use are written here, not left to printf.
void report(const char *format, ...) // NOLINT(cert-dcl50-cpp)
{
    line_text line;
    line.put(program_name);
    line.put(": ");
    va_list args;
    va_start(args, format);
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%' || p[1] == '\0') {
            line.put(*p);
            continue;
        }
        switch (*++p) {
        case 's': {
            const char *text = va_arg(args, const char *);
            line.put(text != nullptr ? text : "(null)");
            break;
        }
        case 'u':
            line.put(static_cast<unsigned long>(va_arg(args, unsigned)));
            break;
        case '%':
            line.put('%');
            break;
        default: // not understood: written as it stands
            line.put('%');
            line.put(*p);
            break;
        }
    }
    va_end(args);
    line.end();
    write_line_without_waiting(2, line.data(), line.size());
}

void report_perror(const char *what)
{
    const char *reason = strerror(errno);
    line_text line;
    line.put(what);
    line.put(": ");
    line.put(reason);
    line.end();
    write_line_without_waiting(2, line.data(), line.size());
}

// "%24.24s Already running status.\n", of ctime's text: its first 24
// characters, right aligned in 24.
void report_already_running()
{
    static constexpr char rest[] = " Already running status.\n";
    constexpr std::size_t width = 24;
    char text[48];
    const char *date = ctime_text(time(nullptr), text) ? text : "(null)";
    char line[width + sizeof rest];
    const std::size_t len = strnlen(date, width);
    memset(line, ' ', width - len);
    memcpy(line + width - len, date, len);
    memcpy(line + width, rest, sizeof rest - 1);
    write_line_without_waiting(1, line, sizeof line - 1);
}
