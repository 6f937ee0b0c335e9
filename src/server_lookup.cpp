// The resolver has no time limit of its own: a name server that answers over
// UDP with the truncation bit, then accepts the TCP retry and never answers,
// holds glibc's read for good, and a wake signal only restarts it. So the
// name is resolved in a short-lived child, and the daemon waits for its
// answer on a pipe no longer than the bound, then kills it. A child costs
// nothing between exchanges, unlike getaddrinfo_a's thread, and it can be
// stopped anywhere, unlike a resolver interrupted by alarm().
#include "server_lookup.h"

#include "settings.h"
#include "boot_clock.h"
#include "report.h"
#include "unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What the child sends back: one write, well under PIPE_BUF, so it arrives whole.
struct lookup_answer {
    int gai_error;    // getaddrinfo's result, 0 when found
    int system_error; // errno, where gai_error is EAI_SYSTEM
    server_addresses addresses;
};

// An address of the resolver's list, if it is of a family an exchange can use.
bool copy_address(const addrinfo &found, server_address &to)
{
    if ((found.ai_family != AF_INET && found.ai_family != AF_INET6) ||
        found.ai_addrlen > sizeof to)
        return false;
    std::memcpy(&to, found.ai_addr, found.ai_addrlen);
    return true;
}

void set_disposition(int sig, void (*disposition)(int))
{
    struct sigaction action{};
    action.sa_handler = disposition;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

[[noreturn]] void resolve_in_child(int answer_fd, pid_t daemon, const sigset_t &mask)
{
    // Killed with the daemon, whatever ends it; and if it has already gone,
    // nobody waits for the answer.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != daemon)
        _exit(0);
    // The daemon's handler is not the child's: it would remove the daemon's
    // PID file. A stop signal sent to the whole service ends the child; a
    // wake signal sent to it changes nothing.
    set_disposition(SIGTERM, SIG_DFL);
    set_disposition(SIGINT, SIG_DFL);
    set_disposition(SIGUSR1, SIG_IGN);
    set_disposition(SIGUSR2, SIG_IGN);
    sigprocmask(SIG_SETMASK, &mask, nullptr);

    addrinfo hints{};
    // Either family, in the order the resolver sorts them (RFC 6724 and
    // /etc/gai.conf): an operator may prefer one there. No AI_ADDRCONFIG: it
    // counts no loopback address, so it would drop ::1 on a host with no
    // other IPv6 address; an address with no route is sorted last anyway.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo *found = nullptr;
    lookup_answer answer{};
    answer.gai_error = getaddrinfo(ntp_server, nullptr, &hints, &found);
    if (answer.gai_error == EAI_SYSTEM)
        answer.system_error = errno;
    else if (answer.gai_error == 0 && found == nullptr)
        answer.gai_error = EAI_NONAME;
    if (found != nullptr) {
        // The first address, and the first of the other family, which the
        // exchange tries only when the first fails or does not answer. No
        // further one: a server that answers at neither is tried again at
        // the next exchange, not replaced by another.
        if (!copy_address(*found, answer.addresses.first))
            answer.gai_error = EAI_FAMILY;
        for (const addrinfo *next = found->ai_next; next != nullptr; next = next->ai_next) {
            if (next->ai_family != found->ai_family &&
                copy_address(*next, answer.addresses.other))
                break;
        }
        freeaddrinfo(found);
    }
    // A pipe's write of this size is whole or fails; a failed one leaves the
    // parent with no answer, which it reports as a lookup that ended without an answer.
    if (write(answer_fd, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer))
        _exit(1);
    _exit(0);
}

enum class wait_outcome { answered, ended_early, timed_out };

// The child's answer, waited for until `deadline`. A caught wake signal
// interrupts poll(): the wait goes on for what is left of it.
wait_outcome wait_answer(int fd, std::int64_t deadline, lookup_answer &answer)
{
    for (;;) {
        const std::int64_t remaining = deadline - boot_clock_ms();
        if (remaining <= 0)
            return wait_outcome::timed_out;
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(remaining));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return wait_outcome::timed_out;
        if (ready < 0)
            return wait_outcome::ended_early;
        // Readable: the answer, or the end of a child that died without one.
        const ssize_t len = read(fd, &answer, sizeof answer);
        return len == static_cast<ssize_t>(sizeof answer) ? wait_outcome::answered
                                                          : wait_outcome::ended_early;
    }
}

void report_failure(const char *reason) { report("cannot resolve %s: %s", ntp_server, reason); }

// Told apart from a resolver's system error: nothing was asked yet.
void report_not_started(int error)
{
    report("cannot resolve %s: cannot start the lookup: %s", ntp_server, strerror(error));
}

} // namespace

bool lookup_server(server_addresses &addresses)
{
    addresses = server_addresses{};
    if (read_numeric_server(addresses.first))
        return true;

    unique_fd reader, writer;
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            report_not_started(errno);
            return false;
        }
        reader = unique_fd(ends[0]);
        writer = unique_fd(ends[1]);
    }
    const std::int64_t deadline = boot_clock_ms() + std::int64_t{lookup_wait_s} * 1000;
    // Every signal held back across the fork: one that came before the child
    // had its own dispositions would run the daemon's handler in it.
    const pid_t daemon = getpid();
    sigset_t all, saved;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &saved);
    const pid_t child = fork();
    if (child == 0)
        resolve_in_child(writer.get(), daemon, saved);
    const int fork_error = errno;
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (child < 0) {
        report_not_started(fork_error);
        return false;
    }
    writer.reset();

    lookup_answer answer{};
    const wait_outcome outcome = wait_answer(reader.get(), deadline, answer);
    // Killed before it is reaped, never after: SIGCHLD at its default action
    // (set at start) keeps an ended child a zombie until the waitpid below,
    // so the process ID is still the child's.
    if (outcome != wait_outcome::answered)
        (void)kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }

    switch (outcome) {
    case wait_outcome::timed_out:
        report("cannot resolve %s: no answer within %u s", ntp_server, lookup_wait_s);
        return false;
    case wait_outcome::ended_early:
        report_failure("the lookup ended without an answer");
        return false;
    case wait_outcome::answered:
        break;
    }
    if (answer.gai_error != 0) {
        report_failure(answer.gai_error == EAI_SYSTEM ? strerror(answer.system_error)
                                                      : gai_strerror(answer.gai_error));
        return false;
    }
    addresses = answer.addresses;
    return true;
}
