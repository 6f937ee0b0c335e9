#pragma once

// Prefix of the lines report() writes.
inline constexpr char program_name[] = "kelvo_ntpdate";

// One line on standard error: the program's name, then the formatted text,
// written whole without waiting or dropped (src/line_output.h). The format
// understands %s, %u and %% alone.
void report(const char *format, ...) __attribute__((format(printf, 1, 2)));

// "WHAT: the text of errno", as perror writes it, with no program name in
// front, written as report() writes.
void report_perror(const char *what);

// The refused start's line on standard output, "DATE Already running
// status.", DATE being the 24 characters of ctime's text for now.
void report_already_running();
