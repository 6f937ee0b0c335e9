// Text made without stdio: printf's engine would be the largest part of a
// static daemon, and on small boxes its pages are memory nothing else needs.
#pragma once

#include <climits>
#include <cstddef>
#include <ctime>

// `value` in decimal at `out`, in `width` characters at least, `pad` in
// front: "%u" by default, "%.2u" with width 2, "%3u" with width 3 and pad ' '.
// Returns the end of what it wrote; at most 20 characters beyond the padding.
char *put_decimal(char *out, unsigned long value, std::size_t width = 1, char pad = '0');

// ctime's text for `now`, as "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n" writes the
// local time; false where ctime has none. Some C libraries make it with
// snprintf.
bool ctime_text(time_t now, char (&text)[48]);

// One line no longer than a pipe takes whole; a longer one is cut, its
// newline kept.
class line_text {
public:
    void put(char c)
    {
        if (len_ < sizeof text_ - 1)
            text_[len_++] = c;
    }
    void put(const char *s);
    void put(unsigned long value);
    void end() { text_[len_++] = '\n'; }
    const char *data() const { return text_; }
    std::size_t size() const { return len_; }

private:
    char text_[PIPE_BUF] = {};
    std::size_t len_ = 0;
};
