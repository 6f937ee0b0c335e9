// The lookup of a daemon built with a numeric server address: the build
// checked the setting with the same reading, so there is no name to resolve,
// and neither the resolver nor a child is linked in.
#include "server_lookup.h"

#include "report.h"
#include "settings.h"

bool lookup_server(server_addresses &addresses)
{
    addresses = server_addresses{};
    if (read_numeric_server(addresses.first))
        return true;
    report("cannot resolve %s: this build resolves no host name", ntp_server);
    return false;
}
