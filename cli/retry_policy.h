// Which failures of a device's sequence (register, the command, unregister)
// may be run again with --retry, and how long to wait first. Only failures
// that cannot have changed anything on the device qualify: a connection
// refused or not made within the connect limit (nothing was sent) and an
// HTTP 503, which a server sends for a
// request it did not take. Never a refused password, a timeout (the device
// may have carried the request out), a refusal by the device, or a
// connection reset or closed without an answer: the exchange detail counts
// the attempt alike whether the reset came before the request was read or
// after, so such a request may have been carried out. (A reset that comes
// before libcurl has written anything it reports as no connection, which
// is retried: nothing was sent.) (A registration the device forgot on a read
// is renewed inside Application::CheckRead, not here.)
#pragma once

#include <chrono>
#include <cstdint>

#include "failure.h"

namespace kivo::cli {

bool SafeToRepeat(const Failure& failure);

// The pause before retry number attempt (1, 2, ...): 100 ms doubled each
// time up to 2 s, with jitter (half to all of it), so that devices that all
// refused at once are not all asked again at the same instant.
std::chrono::milliseconds RetryPause(uint32_t attempt);

}  // namespace kivo::cli
