#pragma once

// Prefix of every diagnostic the daemon prints.
inline constexpr char program_name[] = "kelvo_ntpdate";

// One line on standard error: the program's name, then the formatted text,
// written whole without waiting or dropped (src/line_output.h). The format
// understands %s, %u and %% alone.
void report(const char *format, ...) __attribute__((format(printf, 1, 2)));

// "WHAT: the text of errno", as perror writes it, written as report() writes.
void report_perror(const char *what);
