#include "report.h"

#include "line_output.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstring>

namespace {

// A line no longer than a pipe takes whole; a longer one is cut, its newline kept.
class line_text {
public:
    void put(char c)
    {
        if (len_ < sizeof text_ - 1)
            text_[len_++] = c;
    }
    void put(const char *s)
    {
        for (; *s != '\0'; ++s)
            put(*s);
    }
    void put(unsigned long value)
    {
        char digits[24];
        const std::size_t len = decimal_text(value, digits);
        for (std::size_t i = 0; i < len; ++i)
            put(digits[i]);
    }
    void end() { text_[len_++] = '\n'; }
    const char *data() const { return text_; }
    std::size_t size() const { return len_; }

private:
    char text_[PIPE_BUF] = {};
    std::size_t len_ = 0;
};

} // namespace

// A printf-style variadic: the format attribute in the header checks every call.
// The few conversions the lines use are written here: printf's engine would be
// the largest part of a static daemon.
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
