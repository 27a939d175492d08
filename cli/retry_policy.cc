// The retry policy of fleet runs.
#include "retry_policy.h"

#include <curl/curl.h>

#include <algorithm>
#include <random>

namespace kivo::cli {

bool SafeToRepeat(const Failure& f) {
  if (f.httpStatus && *f.httpStatus == 503) return true;
  // No connection: refused, or not made within the connect limit.
  if (f.timeout == "connect") return true;
  return f.curlCode && *f.curlCode == CURLE_COULDNT_CONNECT && !f.httpStatus;
}

std::chrono::milliseconds RetryPause(uint32_t attempt) {
  const uint32_t shift = std::min<uint32_t>(attempt > 0 ? attempt - 1 : 0, 5);
  const int64_t full = std::min<int64_t>(int64_t{100} << shift, 2000);
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<int64_t> pick(full / 2, full);
  return std::chrono::milliseconds(pick(random));
}

}  // namespace kivo::cli
