// What the daemon tells the kernel after an accepted reply.
#include "clock_sync.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/timex.h>

TEST(clock_sync, ErrorIsTheWholeSecondReadingPlusTheWaitUpToTheKernelsCeiling)
{
    struct case_t {
        bool stepped;
        std::uint32_t reply_wait_s;
        std::int64_t maxerror_us;
        std::int64_t esterror_us;
        int status;
    };
    const case_t cases[] = {
        {true, 3, 4000000, 500000, 0},    // the default wait
        {false, 3, 5000000, 1000000, 0},  // left within the threshold: a second more
        {true, 1, 2000000, 500000, 0},
        {true, 14, 15000000, 500000, 0},  // the longest wait still synchronised
        {false, 13, 15000000, 1000000, 0},
        // At the ceiling the kernel would mark it unsynchronised a second later.
        {true, 15, kernel_max_error_us, 500000, STA_UNSYNC},
        {false, 14, kernel_max_error_us, 1000000, STA_UNSYNC},
        // The first wait whose microseconds pass 32 bits: no wrap into 33 ms.
        {true, 4295, kernel_max_error_us, 500000, STA_UNSYNC},
        // The longest wait configure takes: no overflow into a small bound.
        {true, 2147483, kernel_max_error_us, 500000, STA_UNSYNC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.stepped ? "stepped" : "no step") + ", wait " +
                     std::to_string(c.reply_wait_s));
        const kernel_sync sync = sync_after_reply(c.stepped, c.reply_wait_s);
        // The status and the two errors alone: no offset, frequency or PLL setting.
        EXPECT_EQ(sync.modes, unsigned{ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR});
        EXPECT_EQ(sync.status, c.status);
        EXPECT_EQ(sync.maxerror_us, c.maxerror_us);
        EXPECT_EQ(sync.esterror_us, c.esterror_us);
    }
}
