// An NTP server on 127.0.0.1 or ::1 for the daemon's tests. It derives each
// reply from the request it received, with one switch per fault.
#pragma once

#include "ntp_packet.h"
#include "unique_fd.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <vector>

struct scripted_reply {
    std::int64_t offset_s = 0;                  // server time = request time + offset
    std::optional<std::int64_t> absolute_unix{}; // or this fixed Unix second
    std::uint32_t leap = 0;
    std::uint32_t version = 3;
    std::uint32_t mode = 4;
    std::uint32_t stratum = 2;
    bool zero_transmit = false;                 // both transmit words zero
    bool zero_transmit_seconds = false;         // the seconds word alone
    bool zero_transmit_fraction = false;        // the fraction word alone
    bool wrong_originate = false;               // the originate fraction is off
    bool wrong_originate_seconds = false;       // the originate seconds are off
    bool from_other_port = false;               // sent from a socket of another port
    // Sent from the other family's loopback address to the same port there.
    bool from_other_family = false;
    std::size_t length = packet_bytes;          // shorter or longer datagrams
    std::chrono::milliseconds delay{0};         // sent this long after the request
};

struct received_request {
    ntp_packet words{};
    std::size_t length = 0;
    std::chrono::steady_clock::time_point at;
    int family = 0; // of the address it came from
};

// The reply to `request` that `answer` describes, as bytes on the wire.
std::vector<unsigned char> make_reply(const ntp_packet &request, const scripted_reply &answer);

class fake_ntp_server {
public:
    // On the loopback address of `family`, AF_INET or AF_INET6, or on the
    // numeric `address` of that family.
    explicit fake_ntp_server(std::uint16_t port, int family = AF_INET,
                             const char *address = nullptr);
    ~fake_ntp_server();
    fake_ntp_server(const fake_ntp_server &) = delete;
    fake_ntp_server &operator=(const fake_ntp_server &) = delete;

    // The datagrams sent, in order, for every request from now on; none: silent.
    void answer_with(std::vector<scripted_reply> replies);

    // Request number `index` (from 0), waiting for it up to `timeout`.
    std::optional<received_request> wait_request(std::size_t index,
                                                 std::chrono::milliseconds timeout);
    std::size_t request_count();

private:
    void serve();

    unique_fd fd_, other_fd_, other_family_fd_;
    int family_;
    unique_fd stop_read_, stop_write_; // a byte written here ends serve()
    std::mutex mutex_;
    std::vector<scripted_reply> replies_{scripted_reply{}};
    std::vector<received_request> requests_;
    std::thread thread_;
};
