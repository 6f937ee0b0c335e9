#include "line_output.h"

#include "text_format.h"
#include "unique_fd.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The descriptor's file description is shared with whoever else holds it (the
// parent, a shell, the other services on one logger's pipe): setting
// O_NONBLOCK on it would change their writes too. A fresh open of the same
// file through /proc gives a description of the daemon's own, non-blocking.
// A pipe or FIFO without a reader refuses the open, which drops the line.
bool write_through_own_description(int fd, const char *line, std::size_t len)
{
    static constexpr char prefix[] = "/proc/self/fd/";
    char path[sizeof prefix + 24] = {};
    memcpy(path, prefix, sizeof prefix - 1);
    put_decimal(path + sizeof prefix - 1, static_cast<unsigned long>(fd));
    const unique_fd own(open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!own.valid())
        return errno == ENXIO; // no reader: nothing more to try
    (void)write(own.get(), line, len);
    return true;
}

// Without /proc: a pipe that has room for PIPE_BUF bytes takes a write of no
// more than that whole, without waiting. Another writer may take the room
// between the poll and the write; that window is the price of not having /proc.
void write_if_room(int fd, const char *line, std::size_t len)
{
    pollfd ready{fd, POLLOUT, 0};
    if (len <= PIPE_BUF && poll(&ready, 1, 0) == 1 && ready.revents == POLLOUT)
        (void)write(fd, line, len);
}

// /dev/tty and /dev/ptmx stand for another device, chosen at each open: the
// open of /dev/tty is the opener's controlling terminal, which the daemon may
// not have, and an open of /dev/ptmx makes a new terminal pair. Opened again,
// either is not the terminal that the descriptor writes to.
bool opens_as_another_device(const struct stat &st)
{
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == 5 &&
           (minor(st.st_rdev) == 0 || minor(st.st_rdev) == 2);
}

} // namespace

// Nothing is left to tell anyone if the line cannot be written: every failure
// here drops it.
void write_line_without_waiting(int fd, const char *line, std::size_t len)
{
    struct stat st{};
    if (fstat(fd, &st) != 0)
        return;
    if (S_ISSOCK(st.st_mode)) {
        // journald's stream, or any socket: MSG_DONTWAIT asks for this call alone.
        (void)send(fd, line, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // A reader that stalls, or a terminal stopped by flow control; a
        // device such as /dev/null takes the line through /proc as well.
        if (opens_as_another_device(st) || !write_through_own_description(fd, line, len))
            write_if_room(fd, line, len);
    } else {
        // A regular file waits on no reader.
        (void)write(fd, line, len);
    }
}
