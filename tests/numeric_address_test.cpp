// The build decides from the setting's value alone whether a daemon links the
// resolver, and which numeric addresses it refuses (cmake/kelvo_settings.cmake).
// It must read a value exactly as the daemon's inet_pton() does: each row
// holds a value, the family the build found in it (0 for a host name) and the
// bytes it read.
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <vector>

namespace {

struct address_row {
    const char *value;
    int family;
    std::vector<unsigned char> bytes;
};

const address_row rows[] = {
#include "numeric_address_rows.h"
};

struct daemon_reading {
    int family = 0;
    std::vector<unsigned char> bytes;
    bool operator==(const daemon_reading &) const = default;
};

daemon_reading read_by_the_daemon(const char *value)
{
    unsigned char buffer[sizeof(in6_addr)] = {};
    if (inet_pton(AF_INET, value, buffer) == 1)
        return {AF_INET, {buffer, buffer + sizeof(in_addr)}};
    if (inet_pton(AF_INET6, value, buffer) == 1)
        return {AF_INET6, {buffer, buffer + sizeof(in6_addr)}};
    return {};
}

} // namespace

TEST(numeric_address, TheBuildReadsEachValueAsTheDaemonDoes)
{
    for (const address_row &row : rows) {
        const daemon_reading daemon = read_by_the_daemon(row.value);
        EXPECT_EQ(row.family, daemon.family) << row.value;
        EXPECT_EQ(row.bytes, daemon.bytes) << row.value;
    }
}
