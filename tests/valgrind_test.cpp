// The daemon under valgrind memcheck for a few exchanges of every kind: no
// memory error, no leak, no descriptor left open at exit.
#include "daemon_fixture.h"

#include <csignal>
#include <cstdint>

namespace {

class under_valgrind : public daemon_test {
protected:
    void SetUp() override
    {
        daemon_test::SetUp();
#if UINTPTR_MAX == 0xFFFFFFFFU || defined(KELVO_SANITIZED)
        GTEST_SKIP() << "memcheck runs on the native, unsanitized build";
#else
        if (std::system("command -v valgrind >/dev/null 2>&1") != 0) {
            if (getenv("KELVO_REQUIRE_VALGRIND") != nullptr)
                FAIL() << "needs valgrind";
            GTEST_SKIP() << "needs valgrind";
        }
#endif
    }

    daemon_process &start_memcheck()
    {
        return start({.fake_time = at(y2026),
                      .wrapper = {"valgrind", "--error-exitcode=99", "--leak-check=full",
                                  "--errors-for-leak-kinds=definite,indirect", "--track-fds=yes",
                                  "--log-fd=2"}});
    }

    // valgrind writes its report where the daemon writes its errors; each
    // lookup's child, a process of its own under valgrind, adds its own.
    void expect_clean() const
    {
        const std::string log = daemon->err();
        const auto count = [&log](const std::string &text) {
            std::size_t n = 0;
            for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
                ++n;
            return n;
        };
        EXPECT_GT(count("ERROR SUMMARY: "), 0U) << log;
        EXPECT_EQ(count("ERROR SUMMARY: 0 errors"), count("ERROR SUMMARY: ")) << log;
        EXPECT_NE(log.find("FILE DESCRIPTORS: 3 open (3 std) at exit."), std::string::npos)
            << log;
    }
};

constexpr auto slow = 30s; // everything is slower under valgrind

} // namespace

TEST_F(under_valgrind, ExchangesOfEveryKindThenSigterm)
{
    scripted_reply genuine;
    genuine.offset_s = 30;
    scripted_reply forged = genuine;
    forged.wrong_originate = true;
    server().answer_with({genuine});
    auto &d = start_memcheck();
    ASSERT_TRUE(d.wait_sleeps(1, slow));
    server().answer_with({forged, genuine});
    d.send_signal(SIGUSR1);
    ASSERT_TRUE(d.wait_sleeps(2, slow));
    server().answer_with({});
    d.send_signal(SIGUSR1);
    ASSERT_TRUE(d.wait_sleeps(3, slow));
    EXPECT_EQ(d.steps().size(), 2U);
    d.send_signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(slow), 1);
    expect_clean();
}

TEST_F(under_valgrind, HardFailure)
{
    // No server: the port is refused.
    auto &d = start_memcheck();
    EXPECT_EQ(d.wait_exit(slow), 2);
    expect_clean();
}
