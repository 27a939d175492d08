// Readiness for service managers: under systemd (Type=notify, NOTIFY_SOCKET
// set) kivo-device says when every road serves and when it stops, so that
// units ordered after it start only once it answers. Without NOTIFY_SOCKET
// both calls do nothing.
#pragma once

#include <string>

namespace kivo::emulator {

// READY=1 with status as the unit's status line (the URLs served).
void NotifyReady(const std::string& status);
// STOPPING=1, before the roads close.
void NotifyStopping();

}  // namespace kivo::emulator
