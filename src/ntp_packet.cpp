#include "ntp_packet.h"

#include <arpa/inet.h>

std::uint32_t usec_to_fraction(std::uint32_t usec)
{
    // usec * 2^32 / 10^6 without 64-bit arithmetic: 4294 + 1981/2048 is
    // 4294.96728515625, at most 11 units (2.6 ns) short of the exact value.
    return usec * 4294U + ((usec * 1981U) >> 11);
}

ntp_packet build_request(std::int64_t unix_sec, std::uint32_t usec)
{
    ntp_packet data{};
    // LI and STRATUM are zero in a request, yet named as the RFC names them.
    // cppcheck-suppress badBitmaskCheck
    const std::uint32_t header = (LI << 30) | (VN << 27) | (MODE << 24) | (STRATUM << 16) |
                                 (POLL << 8) | (static_cast<std::uint32_t>(PREC) & 0xFFU);
    data[word_header] = htonl(header);
    data[word_root_delay] = htonl(root_delay_1s);
    data[word_root_dispersion] = htonl(root_dispersion_1s);
    // The seconds wrap every 2^32 s (the NTP era); the server needs only the
    // bits, which it echoes back unread.
    const auto ntp_sec = static_cast<std::uint32_t>(unix_sec + ntp_unix_offset_s);
    data[word_transmit_sec] = htonl(ntp_sec);
    data[word_transmit_frac] = htonl(usec_to_fraction(usec));
    return data;
}

reply_verdict check_reply(const ntp_packet &reply, std::size_t length, const ntp_packet &request)
{
    // The words past a short datagram's end were never received.
    if (length < packet_bytes)
        return reply_verdict::short_datagram;

    const std::uint32_t header = ntohl(reply[word_header]);
    const std::uint32_t leap = header >> 30;
    const std::uint32_t mode = (header >> 24) & 0x7U;
    const std::uint32_t stratum = (header >> 16) & 0xFFU;

    if (mode != 4)
        return reply_verdict::not_server_mode;
    if (leap == 3)
        return reply_verdict::unsynchronised;
    if (stratum < 1 || stratum > 15)
        return reply_verdict::bad_stratum;
    if (reply[word_transmit_sec] == 0 && reply[word_transmit_frac] == 0)
        return reply_verdict::zero_transmit;
    // Only a server that saw our request can echo its transmit timestamp;
    // this is what keeps a blind forger from setting the clock.
    if (reply[word_originate_sec] != request[word_transmit_sec] ||
        reply[word_originate_frac] != request[word_transmit_frac])
        return reply_verdict::wrong_originate;
    if (ntp_to_unix(ntohl(reply[word_transmit_sec])) - era_floor_unix_s >= era_horizon_s)
        return reply_verdict::implausible_time;
    return reply_verdict::valid;
}

std::int64_t ntp_to_unix(std::uint32_t ntp_sec)
{
    constexpr auto floor_ntp = static_cast<std::uint32_t>(era_floor_unix_s + ntp_unix_offset_s);
    // Unsigned 32-bit subtraction: the distance forward from the floor, mod 2^32.
    const std::uint32_t since_floor = ntp_sec - floor_ntp;
    return era_floor_unix_s + std::int64_t{since_floor};
}

std::optional<std::int64_t> step_target(std::int64_t server_unix_sec,
                                        std::int64_t local_unix_sec)
{
    const std::int64_t diff = server_unix_sec - local_unix_sec;
    if (diff > step_threshold_s || diff < -step_threshold_s)
        return server_unix_sec;
    return std::nullopt;
}

std::optional<std::int64_t> clock_step_for(const ntp_packet &reply, std::int64_t local_unix_sec)
{
    // Only the transmit second counts: the clock is set to the start of the
    // server's second, with no allowance for the time on the way.
    const std::int64_t server = ntp_to_unix(ntohl(reply[word_transmit_sec]));
    return step_target(server, local_unix_sec);
}
