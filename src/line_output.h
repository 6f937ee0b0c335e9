#pragma once

#include <cstddef>

// Writes one whole line to `fd` if it can be written at once; drops it
// otherwise. Never waits on whoever reads the other end.
void write_line_without_waiting(int fd, const char *line, std::size_t len);
