// The build decides from the setting's value alone whether a daemon links the
// resolver (cmake/kelvo_settings.cmake). It must read a value exactly as the
// daemon's inet_pton() does: each row holds a value and the family the build
// found in it, 0 for a host name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace {

struct address_row {
    const char *value;
    int family;
};

const address_row rows[] = {
#include "numeric_address_rows.h"
};

int family_read_by_the_daemon(const char *value)
{
    in6_addr buffer{};
    if (inet_pton(AF_INET, value, &buffer) == 1)
        return AF_INET;
    if (inet_pton(AF_INET6, value, &buffer) == 1)
        return AF_INET6;
    return 0;
}

} // namespace

TEST(numeric_address, TheBuildReadsEachValueAsTheDaemonDoes)
{
    for (const address_row &row : rows)
        EXPECT_EQ(row.family, family_read_by_the_daemon(row.value)) << row.value;
}
