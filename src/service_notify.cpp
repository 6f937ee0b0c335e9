#include "service_notify.h"

#include "unique_fd.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

void notify_ready()
{
    const char *path = getenv("NOTIFY_SOCKET");
    if (path == nullptr)
        return;
    sockaddr_un address{};
    const std::size_t len = strlen(path);
    // A path, or an abstract name written with a leading '@'.
    if ((path[0] != '/' && path[0] != '@') || len < 2 || len >= sizeof address.sun_path)
        return;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, len);
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    const unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return;
    static constexpr char ready[] = "READY=1";
    const auto address_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    // Never waits: a full queue (any local user can fill it) must not hold
    // the exchanges back. A manager that cannot be told times the start out
    // itself.
    (void)sendto(fd.get(), ready, sizeof ready - 1, MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr *>(&address), address_len);
}
