// The pure core: request bytes, fraction formula, reply checks, era and step.
#include "ntp_packet.h"
#include "reply_cases.h"
#include "test_values.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <optional>
#include <gtest/gtest.h>
#include <vector>

// The request is checked in three slices: 12 header bytes, 28 zero bytes, and from byte 40 the
// transmit timestamp, which the next test takes. A field moved across byte 12 or 40 fails here
// even if its value is right.
TEST(Request, HeaderAndZeroedMiddle)
{
    const auto bytes = bytes_of(build_request(y2026, 250000));
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 12), request_header);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 12, bytes.begin() + 40),
              std::vector<unsigned char>(28, 0));
}

TEST(Request, TransmitTimestamp)
{
    struct case_t {
        std::int64_t sec;
        std::uint32_t usec;
        std::vector<unsigned char> transmit;
    };
    // Each row holds four bytes of seconds and four of fraction, both big-endian. Unix second 0
    // becomes 0x83AA7E80, the 2208988800 seconds from 1900 to 1970. For y2040 the sum passes 2^32
    // and leaves 0x0754FD00. The fraction of 999999 is 0xFFFFEF2E, 11 units below the exact
    // 0xFFFFEF39: the largest shortfall the next test allows.
    const case_t cases[] = {
        {0, 0, {0x83, 0xAA, 0x7E, 0x80, 0x00, 0x00, 0x00, 0x00}},
        {0, 1, {0x83, 0xAA, 0x7E, 0x80, 0x00, 0x00, 0x10, 0xC6}},
        {0, 500000, transmit_at_half_past_0},
        // Past the NTP era change the seconds wrap modulo 2^32.
        {era1_start, 0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {y2040, 999999, {0x07, 0x54, 0xFD, 0x00, 0xFF, 0xFF, 0xEF, 0x2E}},
    };
    for (const auto &c : cases) {
        const auto bytes = bytes_of(build_request(c.sec, c.usec));
        EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 40, bytes.end()), c.transmit)
            << c.sec << "." << c.usec;
    }
}

TEST(Request, FractionStaysWithinElevenUnitsBelowExact)
{
    // Every microsecond value is tried, since the error of the approximation varies with the input
    // and a few samples could miss its worst case.
    for (std::uint32_t usec = 0; usec < 1000000; ++usec) {
        // Widened to 64 bits before the shift, which would otherwise push all the bits out of a
        // 32-bit value. As usec stays below 1000000, the quotient fits in 32 bits again.
        const auto exact = static_cast<std::uint32_t>((std::uint64_t{usec} << 32) / 1000000);
        const std::uint32_t got = usec_to_fraction(usec);
        // Must come before the subtraction below: with got above exact, the unsigned difference
        // would wrap to a huge number. ASSERT ends the test at the first bad value instead of
        // reporting up to a million.
        ASSERT_LE(got, exact) << usec;
        ASSERT_LE(exact - got, 11U) << usec;
    }
    EXPECT_EQ(usec_to_fraction(0), 0U);
    EXPECT_EQ(usec_to_fraction(1), 4294U);
}

TEST(Reply, Verdicts)
{
    for (const reply_case &c : reply_cases) {
        const ntp_packet request = build_request(y2026 + 12345, c.request_usec);
        const auto bytes = make_reply(request, c.answer);
        EXPECT_EQ(check_reply(packet_of(bytes), bytes.size(), request), c.verdict) << c.name;
    }

    // An answer to an earlier request is not an answer to this one.
    const ntp_packet request = build_request(y2026 + 12345, 678);
    // Both requests carry 678 microseconds, so only the seconds tell them apart: a check that
    // compared the fraction alone would accept this reply.
    const ntp_packet earlier = build_request(y2026 + 12344, 678);
    EXPECT_EQ(check_reply(packet_of(make_reply(earlier, {})), packet_bytes, request),
              reply_verdict::wrong_originate);
}

TEST(Era, ServerSecondsReadForwardFromTheFloor)
{
    // The accepted range is half an era, 2^31 seconds, with the floor inside and the horizon
    // outside. In 32-bit seconds, one second before the floor is the same as 2^32 - 1 seconds
    // after it, which lies beyond the horizon, so times before the floor are dropped by the same
    // limit.
    constexpr std::int64_t horizon = y2026 + (std::int64_t{1} << 31); // 2094-01-19
    struct case_t {
        const char *name;
        std::int64_t server_unix;              // what the server's clock says
        std::optional<std::int64_t> read_as;   // nullopt: dropped as implausible
    };
    const case_t cases[] = {
        {"the floor itself", y2026, y2026},
        {"today", y2026 + 100, y2026 + 100},
        {"2038-01-19 signed overflow", 2147483647LL + 10, 2147483647LL + 10},
        {"just before the 2036 era change", era1_start - 3, era1_start - 3},
        {"just after the 2036 era change", era1_start + 3, era1_start + 3},
        {"after 2038", y2040 + 5, y2040 + 5},
        {"last second before the horizon", horizon - 1, horizon - 1},
        {"the horizon", horizon, std::nullopt},
        {"a second before the floor", y2026 - 1, std::nullopt},
        {"unset server clock at 1970", 0, std::nullopt},
        {"unset server clock at 2000", 946684800, std::nullopt},
    };
    const ntp_packet request = build_request(y2026, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scripted_reply answer;
        answer.absolute_unix = c.server_unix;
        const ntp_packet reply = packet_of(make_reply(request, answer));
        if (c.read_as) {
            // The packet word is in network byte order, while ntp_to_unix() takes host order.
            EXPECT_EQ(ntp_to_unix(ntohl(reply[word_transmit_sec])), *c.read_as);
            EXPECT_EQ(check_reply(reply, packet_bytes, request), reply_verdict::valid);
        } else {
            EXPECT_EQ(check_reply(reply, packet_bytes, request), reply_verdict::implausible_time);
        }
    }
}

TEST(Era, LocalClockPlaysNoPartInReadingTheReply)
{
    // A corrupted RTC in 2099, an unset one at 1970, and one in step: the
    // server's 2026 is read as 2026 by each, and each is stepped to it.
    const std::int64_t server = y2026 + 1000;
    const ntp_packet request = build_request(y2026, 0);
    scripted_reply answer;
    answer.absolute_unix = server;
    const ntp_packet reply = packet_of(make_reply(request, answer));
    // The zero needs its type spelled out: a braced list in a range-for must have elements of one
    // type, and a plain 0 would be an int.
    for (const std::int64_t local : {y2099, std::int64_t{0}, y2040}) {
        EXPECT_EQ(clock_step_for(reply, local), server) << local;
    }
    EXPECT_EQ(clock_step_for(reply, server), std::nullopt);
}

TEST(Step, OnlyBeyondOneSecond)
{
    struct case_t {
        std::int64_t offset;
        bool steps;
    };
    // The limit is strict and the same both ways: a difference of 1 leaves the clock alone, 2
    // steps it. The last row, about 30 years back, shows that a large difference is not refused.
    const case_t cases[] = {{-1, false}, {0, false}, {1, false}, {2, true}, {-2, true},
                            {3600, true}, {-86400 * 365LL * 30, true}};
    for (const auto &c : cases) {
        const auto target = step_target(y2040 + c.offset, y2040);
        EXPECT_EQ(target.has_value(), c.steps) << c.offset;
        if (c.steps) {
            EXPECT_EQ(*target, y2040 + c.offset);
        }
    }
}

TEST(Step, ToTheServersSecondNeverRoundedUp)
{
    struct case_t {
        const char *name;
        std::uint32_t usec;                // of the server's transmit time, past its second
        std::int64_t local_minus_server;   // whole seconds
        bool steps;
    };
    // Take the server at second S plus 0.75 s. A clock at S + 2 differs by 2 and is stepped to S;
    // rounding up to S + 1 would leave a difference of 1 and no step. A clock at S - 1 differs by
    // 1 and is left alone; rounding up would make that 2 and step it.
    const case_t cases[] = {
        {"0.75 s past, clock 100 s behind", 750000, -100, true},
        {"0.999999 s past, clock 100 s ahead", 999999, 100, true},
        {"half a second past, clock 100 s behind", 500000, -100, true},
        // Rounded up, the server's second would be one nearer or one further.
        {"0.75 s past, clock 2 s ahead", 750000, 2, true},
        {"0.75 s past, clock 1 s behind", 750000, -1, false},
        {"0.25 s past, clock 2 s ahead", 250000, 2, true},
    };
    const std::int64_t server = y2026 + 5000;
    for (const auto &c : cases) {
        // The fake server echoes the request's time: the reply's transmit time
        // is the server's second plus the fraction of `usec`.
        const ntp_packet reply = packet_of(make_reply(build_request(server, c.usec), {}));
        const auto target = clock_step_for(reply, server + c.local_minus_server);
        EXPECT_EQ(target.has_value(), c.steps) << c.name;
        // EXPECT_EQ carries on after a failure, so the guard tests target itself: an empty
        // optional must not be dereferenced.
        if (target) {
            EXPECT_EQ(*target, server) << c.name;
        }
    }
}
