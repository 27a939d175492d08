// sd_notify from libsystemd: it reads NOTIFY_SOCKET itself (a path or an
// abstract name) and sends one datagram; a failure costs only the
// notification, and the emulator serves either way.
#include "service_notify.h"

#include <systemd/sd-daemon.h>

#include <algorithm>

namespace kivo::emulator {

void NotifyReady(const std::string& status) {
  // One line: a newline would start a field of its own.
  std::string line = status;
  std::replace(line.begin(), line.end(), '\n', ' ');
  sd_notify(0, ("READY=1\nSTATUS=" + line).c_str());
}

void NotifyStopping() { sd_notify(0, "STOPPING=1\nSTATUS=stopping"); }

}  // namespace kivo::emulator
