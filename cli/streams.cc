// Closed standard descriptors replaced by /dev/null at start.
#include "streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kivo::cli {
namespace {

bool gClosed[3] = {false, false, false};

}  // namespace

void GuardStandardStreams() {
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    gClosed[fd] = true;
    // The lowest free number is fd itself, as the lower ones are open.
    const int got = open("/dev/null", O_RDWR);
    if (got != fd) {
      // Without /dev/null the run cannot keep its descriptors apart; it
      // cannot tell anyone either, as stderr may be the one missing.
      if (got >= 0) close(got);
      std::_Exit(8);
    }
  }
}

bool StandardStreamClosed(int fd) { return fd >= 0 && fd < 3 && gClosed[fd]; }

}  // namespace kivo::cli
