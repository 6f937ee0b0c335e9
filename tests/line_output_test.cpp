// The error line on whatever the parent left as standard error: it arrives
// where someone reads, and where nobody does it is dropped, never waited for.
// Every case makes the same line: the socket cannot be made, and the daemon
// ends with status 2 at once, with no exchange.
#include "daemon_fixture.h"
#include "unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

using line_output = daemon_test;

const std::string line = "socket: Too many open files\n";
const std::string no_socket = "KELVO_FAIL_SOCKET=" + std::to_string(EMFILE);

// What the daemon gets as standard error, and the other end, which the test
// reads or leaves unread.
struct output_ends {
    unique_fd daemon_end, test_end;
};

output_ends a_pipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    return {unique_fd(ends[1]), unique_fd(ends[0])};
}

output_ends a_socket_pair()
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::runtime_error("socketpair failed");
    return {unique_fd(ends[0]), unique_fd(ends[1])};
}

// A new terminal pair, raw: what is written on one side is read on the other
// as it was written.
output_ends a_terminal(bool daemon_gets_the_master)
{
    unique_fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[64];
    if (!master.valid() || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
        ptsname_r(master.get(), name, sizeof name) != 0)
        throw std::runtime_error("no pseudo-terminal");
    unique_fd slave(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios raw{};
    if (!slave.valid() || tcgetattr(slave.get(), &raw) != 0)
        throw std::runtime_error("cannot open the terminal's slave side");
    cfmakeraw(&raw);
    if (tcsetattr(slave.get(), TCSANOW, &raw) != 0)
        throw std::runtime_error("cannot make the terminal raw");
    if (daemon_gets_the_master)
        return {std::move(master), std::move(slave)};
    return {std::move(slave), std::move(master)};
}

// Writes on `fd` until nothing more fits, made non-blocking for the while:
// the daemon gets it blocking, as a stuck logger's is. A terminal moves what
// it holds from one buffer to the next a moment later: it is full once a
// further round, after a pause, takes nothing. Returns the bytes it took.
std::size_t fill(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    static const char page[4096] = {};
    std::size_t filled = 0;
    bool full = false;
    for (int round = 0; round < 100 && !full; ++round) {
        std::size_t taken = 0;
        ssize_t n;
        while ((n = write(fd, page, sizeof page)) > 0 || (n < 0 && errno == EINTR))
            taken += n > 0 ? static_cast<std::size_t>(n) : 0;
        if (errno != EAGAIN)
            break;
        filled += taken;
        full = round > 0 && taken == 0;
        std::this_thread::sleep_for(20ms);
    }
    fcntl(fd, F_SETFL, flags);
    if (!full)
        throw std::runtime_error("cannot fill the output");
    return filled;
}

// What arrives at `fd` within `timeout`, up to the first newline.
std::string read_line(int fd, std::chrono::milliseconds timeout)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1)
            break;
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// /proc hidden under an empty tmpfs in the test's own mount namespace, for
// the daemon it starts meanwhile, as in a sandbox without /proc. The test
// itself only waits for the daemon in that time.
class proc_hidden {
public:
    proc_hidden()
    {
        if (mount("kelvo-no-proc", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0)
            throw std::runtime_error("cannot hide /proc");
    }
    ~proc_hidden() { umount2("/proc", MNT_DETACH); }
    proc_hidden(const proc_hidden &) = delete;
    proc_hidden &operator=(const proc_hidden &) = delete;
};

struct output_case {
    const char *what;
    std::function<output_ends()> make;
    bool hide_proc = false;
};

// A case with /proc hidden needs root in a private mount namespace, and no
// sanitizer: their runtime reads /proc as the daemon starts, and writes its
// complaint to standard error when it cannot.
bool can_run(const output_case &c)
{
#ifdef KELVO_SANITIZED
    const bool can_hide_proc = false;
#else
    const bool can_hide_proc = geteuid() == 0 && in_a_private_mount_namespace();
#endif
    if (c.hide_proc && !can_hide_proc) {
        std::printf("skipped, /proc cannot be hidden here: %s\n", c.what);
        return false;
    }
    return true;
}

} // namespace

TEST_F(line_output, LineArrivesWhereverStandardErrorIsRead)
{
    const output_case cases[] = {
        {"a terminal's slave side, its master read", [] { return a_terminal(false); }},
        // Opened again, the master's device (/dev/ptmx) would make a new pair.
        {"a terminal's master side, its slave read", [] { return a_terminal(true); }},
        {"a pipe, with no /proc to open it again through", a_pipe, true},
    };
    for (const output_case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!can_run(c))
            continue;
        output_ends ends = c.make();
        std::optional<proc_hidden> hidden;
        if (c.hide_proc)
            hidden.emplace();
        auto &d = start({.extra_env = {no_socket}, .stderr_fd = ends.daemon_end.get()});
        EXPECT_EQ(d.wait_exit(settle), 2) << "killed by signal " << d.term_signal();
        hidden.reset();
        EXPECT_EQ(read_line(ends.test_end.get(), settle), line);
    }
}

TEST_F(line_output, StandardErrorThatNobodyReadsNeverHoldsTheDaemon)
{
    const output_case cases[] = {
        // A journal's stream that is not read: MSG_DONTWAIT or nothing.
        {"a socket, its buffer full", a_socket_pair},
        {"a terminal's slave side, its master unread and full", [] { return a_terminal(false); }},
        {"a terminal's master side, its slave unread and full", [] { return a_terminal(true); }},
        // Without /proc the line waits on no poll() either.
        {"a full pipe, with no /proc to open it again through", a_pipe, true},
    };
    for (const output_case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!can_run(c))
            continue;
        output_ends ends = c.make();
        const std::size_t filled = fill(ends.daemon_end.get());
        EXPECT_GT(filled, 0U);
        std::optional<proc_hidden> hidden;
        if (c.hide_proc)
            hidden.emplace();
        auto &d = start({.extra_env = {no_socket}, .stderr_fd = ends.daemon_end.get()});
        EXPECT_EQ(d.wait_exit(settle), 2) << "killed by signal " << d.term_signal();
        hidden.reset();
        daemon.reset(); // a daemon held in a write is killed before its output goes
    }
}
