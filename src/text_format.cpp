/*
 * Builds numbers and dates as text in fixed buffers. put_decimal serves both ctime_text and
 * line_text; it writes no terminating null, so callers continue from the pointer it returns.
 * Strings and numbers enter a line through put(char), whose limit cuts them.
 */
#include "text_format.h"

#include <cstring>

char *put_decimal(char *out, unsigned long value, std::size_t width, char pad)
{
    char reversed[24];
    std::size_t len = 0;
    // Runs at least once, so 0 still gives a digit; 305 is stored as 5, 0, 3, then copied out
    // backwards.
    do {
        reversed[len++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (; width > len; --width)
        *out++ = pad;
    while (len > 0)
        *out++ = reversed[--len];
    return out;
}

namespace {

bool within(int value, int last)
{
    // A negative value converts to a huge unsigned one, so a single comparison rejects both ends.
    return static_cast<unsigned>(value) <= static_cast<unsigned>(last);
}

} // namespace

bool ctime_text(time_t now, char (&text)[48])
{
    static constexpr char days[] = "SunMonTueWedThuFriSat";
    static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // localtime_r, unlike ctime, need not load the time zone itself.
    tzset();
    struct tm local{};
    // Each field in its range, so that the text fits.
    if (localtime_r(&now, &local) == nullptr || !within(local.tm_wday, 6) ||
        !within(local.tm_mon, 11) || !within(local.tm_mday, 31) || !within(local.tm_hour, 23) ||
        !within(local.tm_min, 59) || !within(local.tm_sec, 60) || local.tm_year > INT_MAX - 1900)
        return false; // as ctime: no text
    memcpy(text, days + 3 * static_cast<std::size_t>(local.tm_wday), 3);
    text[3] = ' ';
    memcpy(text + 4, months + 3 * static_cast<std::size_t>(local.tm_mon), 3);
    char *out = put_decimal(text + 7, static_cast<unsigned long>(local.tm_mday), 3, ' ');
    *out++ = ' ';
    out = put_decimal(out, static_cast<unsigned long>(local.tm_hour), 2);
    *out++ = ':';
    out = put_decimal(out, static_cast<unsigned long>(local.tm_min), 2);
    *out++ = ':';
    out = put_decimal(out, static_cast<unsigned long>(local.tm_sec), 2);
    *out++ = ' ';
    // At most 33 bytes result: 20 before the year, 11 for a signed year, newline and null.
    const long long year = 1900LL + local.tm_year;
    if (year < 0)
        *out++ = '-';
    out = put_decimal(out, static_cast<unsigned long>(year < 0 ? -year : year));
    out[0] = '\n';
    out[1] = '\0';
    return true;
}

void line_text::put(const char *s)
{
    for (; *s != '\0'; ++s)
        put(*s);
}

void line_text::put(unsigned long value)
{
    char digits[24];
    const char *past = put_decimal(digits, value);
    for (const char *p = digits; p != past; ++p)
        put(*p);
}
