#include "fake_ntp_server.h"
#include "waiting.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

// Builds a full packet first and fits it to the scripted length last. Unless a fixed second is
// given, the time comes from the request's transmit time, not from this machine's clock.
std::vector<unsigned char> make_reply(const ntp_packet &request, const scripted_reply &answer)
{
    ntp_packet reply{};
    // The fields are not masked, so each value must fit its own: version 8 would spill into the
    // leap bits. The defaults give 0x1C0204EC.
    const std::uint32_t header = (answer.leap << 30) | (answer.version << 27) | (answer.mode << 24) |
                                 (answer.stratum << 16) | (4U << 8) | 0xECU;
    reply[word_header] = htonl(header);
    reply[3] = htonl(0x7F7F0101U);
    std::uint32_t seconds = 0;
    // A fixed second takes precedence over the offset. The offset is added modulo 2^32, so -10
    // becomes 2^32 - 10 and the sum still ends up ten seconds lower.
    if (answer.absolute_unix)
        seconds = static_cast<std::uint32_t>(*answer.absolute_unix + ntp_unix_offset_s);
    else
        seconds = static_cast<std::uint32_t>(ntohl(request[word_transmit_sec]) +
                                             static_cast<std::uint32_t>(answer.offset_s));
    const std::uint32_t fraction = ntohl(request[word_transmit_frac]);
    reply[4] = htonl(seconds - 16);
    // Echoed as received, still in network byte order: a client matches a reply to its request by
    // these words.
    reply[word_originate_sec] = request[word_transmit_sec];
    reply[word_originate_frac] = request[word_transmit_frac];
    // Flipping the lowest bit gives the smallest possible mismatch, 6 becoming 7, and can never
    // leave the word unchanged.
    if (answer.wrong_originate)
        reply[word_originate_frac] = htonl(ntohl(request[word_transmit_frac]) ^ 1U);
    if (answer.wrong_originate_seconds)
        reply[word_originate_sec] = htonl(ntohl(request[word_transmit_sec]) ^ 1U);
    // The receive time equals the transmit time, as if answering took no time, and stays set when
    // the transmit words are zeroed.
    reply[8] = htonl(seconds);
    reply[9] = htonl(fraction);
    const bool zero_seconds = answer.zero_transmit || answer.zero_transmit_seconds;
    const bool zero_fraction = answer.zero_transmit || answer.zero_transmit_fraction;
    reply[word_transmit_sec] = zero_seconds ? 0 : htonl(seconds);
    reply[word_transmit_frac] = zero_fraction ? 0 : htonl(fraction);

    // A length beyond the packet leaves filler bytes at the end, a smaller one cuts the packet
    // short, and zero gives an empty datagram.
    std::vector<unsigned char> bytes(answer.length, 0xA5);
    if (!bytes.empty())
        std::memcpy(bytes.data(), reply.data(), std::min(answer.length, packet_bytes));
    return bytes;
}

namespace {

// The loopback address of `family` and `port`.
sockaddr_storage loopback(int family, std::uint16_t port)
{
    sockaddr_storage address{};
    if (family == AF_INET6) {
        auto &sa = reinterpret_cast<sockaddr_in6 &>(address);
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        sa.sin6_addr = in6addr_loopback;
    } else {
        auto &sa = reinterpret_cast<sockaddr_in &>(address);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    return address;
}

socklen_t length_of(const sockaddr_storage &address)
{
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Returned in host byte order, so it can be handed back to loopback().
std::uint16_t port_of(const sockaddr_storage &address)
{
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6 &>(address).sin6_port
                     : reinterpret_cast<const sockaddr_in &>(address).sin_port);
}

unique_fd bound_udp_socket(int family, std::uint16_t port, const char *address = nullptr)
{
    unique_fd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        throw std::runtime_error("fake server: socket failed");
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage sa = loopback(family, port);
    if (address != nullptr &&
        inet_pton(family, address,
                  family == AF_INET6
                      ? static_cast<void *>(&reinterpret_cast<sockaddr_in6 &>(sa).sin6_addr)
                      : static_cast<void *>(&reinterpret_cast<sockaddr_in &>(sa).sin_addr)) != 1)
        throw std::runtime_error(std::string("fake server: not an address: ") + address);
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&sa), length_of(sa)) != 0)
        throw std::runtime_error(std::string("fake server: cannot bind ") +
                                 (family == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port));
    return fd;
}

} // namespace

fake_ntp_server::fake_ntp_server(std::uint16_t port, int family, const char *address)
    : family_(family)
{
    fd_ = bound_udp_socket(family, port, address);
    other_fd_ = bound_udp_socket(family, 0, address);
    // Where the machine has no ::1, only the tests of the other family fail.
    try {
        other_family_fd_ = bound_udp_socket(family == AF_INET6 ? AF_INET : AF_INET6, 0);
    } catch (const std::runtime_error &) {
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("fake server: pipe failed");
    stop_read_ = unique_fd(ends[0]);
    stop_write_ = unique_fd(ends[1]);
    thread_ = std::thread([this] { serve(); });
}

// Delayed replies still queued when the byte arrives are never sent.
fake_ntp_server::~fake_ntp_server()
{
    const char byte = 0;
    (void)!write(stop_write_.get(), &byte, 1);
    thread_.join();
}

// Replaces the whole script but keeps the recorded requests, so their numbering goes on.
void fake_ntp_server::answer_with(std::vector<scripted_reply> replies)
{
    const std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
}

// Returns a copy, or nothing on timeout. The lock is taken anew for each check, so serve() can
// record a request between checks; records are only appended, so an index keeps its meaning.
std::optional<received_request> fake_ntp_server::wait_request(std::size_t index,
                                                              std::chrono::milliseconds timeout)
{
    std::optional<received_request> request;
    (void)wait_until(timeout, [&] {
        const std::lock_guard lock(mutex_);
        if (requests_.size() > index)
            request = requests_[index];
        return request.has_value();
    });
    return request;
}

std::size_t fake_ntp_server::request_count()
{
    const std::lock_guard lock(mutex_);
    return requests_.size();
}

void fake_ntp_server::serve()
{
    // Delayed replies wait here while the loop goes on receiving.
    struct delayed_reply {
        std::chrono::steady_clock::time_point due;
        std::vector<unsigned char> bytes;
        // A descriptor borrowed from the server's members, not owned here.
        int from;
        sockaddr_storage peer;
    };
    std::vector<delayed_reply> delayed;
    for (;;) {
        int timeout_ms = -1;
        if (!delayed.empty()) {
            const auto first = std::min_element(
                delayed.begin(), delayed.end(),
                [](const delayed_reply &a, const delayed_reply &b) { return a.due < b.due; });
            // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and poll()
            // would spin until the reply is due.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                first->due - std::chrono::steady_clock::now());
            timeout_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        if (poll(fds, 2, timeout_ms) < 0)
            continue;
        if (fds[1].revents != 0)
            return;
        const auto now = std::chrono::steady_clock::now();
        // Checked after every wakeup, not just a timeout, since a request may arrive just as a
        // reply falls due.
        for (auto it = delayed.begin(); it != delayed.end();) {
            if (it->due <= now) {
                sendto(it->from, it->bytes.data(), it->bytes.size(), 0,
                       reinterpret_cast<const sockaddr *>(&it->peer), length_of(it->peer));
                it = delayed.erase(it);
            } else {
                ++it;
            }
        }
        // After a mere timeout there is nothing to receive, and recvfrom() would block the delayed
        // replies.
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        unsigned char buffer[512];
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        const ssize_t len = recvfrom(fd_.get(), buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr *>(&peer), &peer_len);
        if (len < 0)
            continue;
        received_request request;
        request.length = static_cast<std::size_t>(len);
        request.at = std::chrono::steady_clock::now();
        request.family = peer.ss_family;
        // Words that a short request doesn't reach stay zero; bytes past the packet show only in
        // the length, which is at most 512 here.
        std::memcpy(request.words.data(), buffer,
                    std::min(request.length, packet_bytes));
        std::vector<scripted_reply> replies;
        {
            // Recording and copying under one lock means that once a test sees a request, a new
            // script affects later requests only. Building and sending happen outside the lock.
            const std::lock_guard lock(mutex_);
            requests_.push_back(request);
            replies = replies_;
        }
        for (const scripted_reply &answer : replies) {
            auto bytes = make_reply(request.words, answer);
            int from = answer.from_other_port ? other_fd_.get() : fd_.get();
            sockaddr_storage to = peer;
            // Overrides the other-port choice. The destination changes family too, since a socket
            // can't send to the other one, but keeps the client's port.
            if (answer.from_other_family) {
                from = other_family_fd_.get();
                to = loopback(family_ == AF_INET6 ? AF_INET : AF_INET6, port_of(peer));
            }
            if (answer.delay.count() > 0) {
                // The delay counts from the request's arrival, not from the previous reply, so an
                // undelayed reply later in the script overtakes this one.
                delayed.push_back({request.at + answer.delay, std::move(bytes), from, to});
                continue;
            }
            sendto(from, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                   length_of(to));
        }
    }
}
