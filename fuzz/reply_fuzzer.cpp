// Arbitrary datagrams, of any length, request times and local clocks through
// the reply check and the step decision, composed as the exchange composes
// them. Every invariant is checked against a second, independent reading of
// the bytes.
#include "ntp_packet.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The input: these clocks (20 bytes, host byte order), then the datagram.
struct clocks {
    std::int64_t request_sec = 0;
    std::uint32_t request_usec = 0;
    std::int64_t local_sec = 0;
};
constexpr std::size_t clocks_bytes = 8 + 4 + 8;

clocks read_clocks(const std::uint8_t *data, std::size_t size)
{
    unsigned char raw[clocks_bytes] = {};
    if (size > 0)
        std::memcpy(raw, data, std::min(size, clocks_bytes));
    clocks in;
    std::memcpy(&in.request_sec, raw, 8);
    std::memcpy(&in.request_usec, raw + 8, 4);
    std::memcpy(&in.local_sec, raw + 12, 8);
    return in;
}

std::uint32_t be32(const unsigned char *p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
           (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// The reply's seconds as the first reading at or after the floor, found by
// trying the eras in turn rather than by modular arithmetic.
std::int64_t reading_from_floor(std::uint32_t ntp_sec)
{
    std::int64_t candidate = std::int64_t{ntp_sec} - std::int64_t{ntp_unix_offset_s};
    while (candidate < era_floor_unix_s)
        candidate += std::int64_t{1} << 32;
    return candidate;
}

// Only the first twelve words are read: whatever follows them is not the reply's.
bool independently_valid(const unsigned char *datagram, std::size_t length,
                         const unsigned char *request)
{
    if (length < 12 * 4)
        return false;
    const unsigned leap = datagram[0] >> 6;
    const unsigned mode = datagram[0] & 7U;
    const unsigned stratum = datagram[1];
    const bool zero_transmit = be32(datagram + 40) == 0 && be32(datagram + 44) == 0;
    const bool echoes = std::memcmp(datagram + 24, request + 40, 8) == 0;
    const bool plausible =
        reading_from_floor(be32(datagram + 40)) < era_floor_unix_s + (std::int64_t{1} << 31);
    return mode == 4 && leap != 3 && stratum >= 1 && stratum <= 15 && !zero_transmit && echoes &&
           plausible;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    clocks in = read_clocks(data, size);
    const unsigned char *datagram = data + std::min(size, clocks_bytes);
    const std::size_t length = size - std::min(size, clocks_bytes);
    // Clocks within a few thousand years either side: beyond that time_t
    // arithmetic is not the daemon's concern.
    constexpr std::int64_t span = std::int64_t{1} << 40;
    in.request_sec %= span;
    in.local_sec %= span;
    in.request_usec %= 1000000U;

    const ntp_packet request = build_request(in.request_sec, in.request_usec);
    // As the exchange receives it: the first 48 bytes at most, into a zeroed packet.
    ntp_packet reply{};
    if (length > 0)
        std::memcpy(reply.data(), datagram, std::min(length, packet_bytes));

    unsigned char request_bytes[packet_bytes];
    std::memcpy(request_bytes, request.data(), packet_bytes);
    const bool valid = check_reply(reply, length, request) == reply_verdict::valid;
    if (valid != independently_valid(datagram, length, request_bytes))
        fail("verdict differs from the rules");
    if (!valid)
        return 0; // the exchange drops it: nothing is applied

    const auto step = clock_step_for(reply, in.local_sec);
    const std::int64_t server = reading_from_floor(be32(datagram + 40));
    const std::int64_t diff = server - in.local_sec;
    if (step.has_value() != (diff > 1 || diff < -1))
        fail("stepped within the threshold, or not beyond it");
    if (step && *step != server)
        fail("step is not the reply's second read from the floor");
    return 0;
}
