// The times and bytes that the core's tests and the daemon's tests share.
#pragma once

#include "ntp_packet.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

inline constexpr std::int64_t y2026 = 1767225600;      // 2026-01-01 00:00:00 UTC, the era's floor
inline constexpr std::int64_t y2040 = 2208988800;      // 2040-01-01 00:00:00 UTC, past 2038
inline constexpr std::int64_t y2099 = 4070908800;      // 2099-01-01 00:00:00 UTC, a corrupted RTC
inline constexpr std::int64_t era1_start = 2085978496; // 2036-02-07 06:28:16 UTC, NTP second 2^32

// The request's first 12 bytes: LI 0, version 3, mode 3; stratum 0, poll 4,
// precision -6; root delay and root dispersion of one second.
inline const std::vector<unsigned char> request_header = {0x1B, 0x00, 0x04, 0xFA, 0x00, 0x01,
                                                          0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
// The transmit timestamp of a request sent at Unix time 0.500000.
inline const std::vector<unsigned char> transmit_at_half_past_0 = {0x83, 0xAA, 0x7E, 0x80,
                                                                   0x7F, 0xFF, 0xFF, 0xFA};

inline std::vector<unsigned char> bytes_of(const ntp_packet &packet)
{
    std::vector<unsigned char> bytes(packet_bytes);
    std::memcpy(bytes.data(), packet.data(), packet_bytes);
    return bytes;
}

// The datagram as the exchange receives it: its first 48 bytes at most.
inline ntp_packet packet_of(const std::vector<unsigned char> &bytes)
{
    ntp_packet packet{};
    if (!bytes.empty())
        std::memcpy(packet.data(), bytes.data(), std::min(bytes.size(), packet_bytes));
    return packet;
}
