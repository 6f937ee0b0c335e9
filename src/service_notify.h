#pragma once

// Tells the service manager that the daemon is ready, when one asked to be
// told (NOTIFY_SOCKET set, as systemd does for Type=notify). Without it, or
// when the message cannot be sent at once, nothing happens.
void notify_ready();
