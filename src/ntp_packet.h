// The NTP packet (RFC 1305, version 3) and the pure decisions made on it.
// Nothing here touches a socket or a clock: callers pass the times in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |LI | VN  |Mode |    Stratum    |     Poll      |   Precision   |  word 0
// |                          Root Delay                           |  word 1
// |                       Root Dispersion                         |  word 2
// |                     Reference Identifier                      |  word 3
// |                   Reference Timestamp (64)                    |  words 4-5
// |                   Originate Timestamp (64)                    |  words 6-7
// |                    Receive Timestamp (64)                     |  words 8-9
// |                    Transmit Timestamp (64)                    |  words 10-11
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+

inline constexpr std::size_t packet_words = 12;
inline constexpr std::size_t packet_bytes = 48;

// Every word is kept in network byte order, exactly as it travels.
using ntp_packet = std::array<std::uint32_t, packet_words>;
static_assert(sizeof(ntp_packet) == packet_bytes);

enum packet_word : std::size_t {
    word_header = 0,
    word_root_delay = 1,
    word_root_dispersion = 2,
    word_originate_sec = 6,
    word_originate_frac = 7,
    word_transmit_sec = 10,
    word_transmit_frac = 11,
};

// Header of the client request.
inline constexpr std::uint32_t LI = 0;       // no leap warning
inline constexpr std::uint32_t VN = 3;       // RFC 1305
inline constexpr std::uint32_t MODE = 3;     // client
inline constexpr std::uint32_t STRATUM = 0;
inline constexpr std::uint32_t POLL = 4;     // log2 seconds
inline constexpr std::int32_t PREC = -6;     // log2 seconds
inline constexpr std::uint32_t root_delay_1s = 0x00010000;       // 16.16 seconds
inline constexpr std::uint32_t root_dispersion_1s = 0x00010000;  // 16.16 seconds

// Seconds from 1900-01-01 (NTP origin) to 1970-01-01 (Unix origin).
inline constexpr std::uint32_t ntp_unix_offset_s = 2208988800U;

// NTP seconds wrap every 2^32 s (some 136 years). A reply's seconds are read
// as the first such time on or after this floor, 2026-01-01 00:00:00 UTC,
// which the true time cannot be before; the local clock plays no part, so a
// wrong local clock cannot pick the era. The 68 years before the floor (a
// server's unset clock at 1970 or 2000) then read 2^31 s or more past it,
// after 2094-01-19 03:14:07: check_reply drops those readings. Moving the
// floor forward moves that horizon with it.
inline constexpr std::int64_t era_floor_unix_s = 1767225600;
inline constexpr std::int64_t era_horizon_s = std::int64_t{1} << 31;

// The clock is stepped only when it is off by more than this.
inline constexpr std::int64_t step_threshold_s = 1;

std::uint32_t usec_to_fraction(std::uint32_t usec);

ntp_packet build_request(std::int64_t unix_sec, std::uint32_t usec);

enum class reply_verdict {
    valid,
    short_datagram,     // fewer than 48 bytes
    not_server_mode,    // mode is not 4
    unsynchronised,     // leap indicator 3: the server's clock is not set
    bad_stratum,        // 0 is a Kiss-o'-Death, above 15 is invalid
    zero_transmit,      // the server sent no time at all
    wrong_originate,    // not an answer to the request just sent
    implausible_time,   // before the floor, or past the horizon after it
};

// `reply` holds the first bytes of a datagram of `length` bytes: a longer one
// is read as its first 48.
reply_verdict check_reply(const ntp_packet &reply, std::size_t length, const ntp_packet &request);

// The Unix second of NTP seconds `ntp_sec`: the first such time on or after
// the floor, so from era_floor_unix_s to 2^32 s after it.
std::int64_t ntp_to_unix(std::uint32_t ntp_sec);

std::optional<std::int64_t> step_target(std::int64_t server_unix_sec,
                                        std::int64_t local_unix_sec);

// The Unix second to set the clock to for a reply that passed check_reply,
// read at `local_unix_sec`; nullopt when the clock is close enough.
std::optional<std::int64_t> clock_step_for(const ntp_packet &reply,
                                           std::int64_t local_unix_sec);
