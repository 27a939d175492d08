// Reading the fan-out options.
#include "fanout_options.h"

#include <algorithm>
#include <cstdlib>

#include "failure.h"
#include "format.h"

namespace kivo::cli {
namespace {

uint32_t CountOption(const ParsedArgs& args, const char* name, uint32_t fallback, uint32_t low, uint32_t high) {
  if (!args.Has(name)) return fallback;
  uint32_t n = 0;
  if (!ParseU32(args.Value(name), &n) || n < low || n > high) {
    throw InvalidArgument(std::string("--") + name + " " + args.Value(name) + ": give a whole number from " +
                          std::to_string(low) + " to " + std::to_string(high));
  }
  return n;
}

std::optional<uint32_t> SecondsOption(const ParsedArgs& args, const char* name) {
  if (!args.Has(name)) return std::nullopt;
  return ParseSecondsOption(name, args.Value(name));
}

// KIVO_CONNECT_TIMEOUT or KIVO_TIMEOUT in ms: whole seconds, as the
// library's own limits read them; nullopt when unset or 0.
std::optional<uint32_t> EnvironmentSeconds(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  uint32_t seconds = 0;
  if (!ParseU32(text, &seconds)) throw InvalidArgument(std::string(name) + "=" + text + " is not a number of seconds");
  if (seconds == 0) return std::nullopt;
  constexpr uint32_t kMostSeconds = 86400 * 30;  // as --timeout
  return std::min(seconds, kMostSeconds) * 1000;
}

}  // namespace

FanoutOptions ReadFanoutOptions(const ParsedArgs& args, bool fleet) {
  FanoutOptions o;
  o.fanout = CountOption(args, "fanout", kDefaultFanout, 1, kMaxFanout);
  o.retries = CountOption(args, "retry", 0, 0, 100);
  o.collate = args.Flag("collate");
  o.limits.connectMs = SecondsOption(args, "connect-timeout");
  o.limits.deviceMs = SecondsOption(args, "timeout");
  o.deadlineMs = SecondsOption(args, "deadline");
  // The environment comes between the options and the fleet's defaults. A
  // single device without any of the options keeps the library's limits,
  // which the library already takes from the environment for its thread.
  if (fleet || o.limits.Any() || o.deadlineMs) {
    if (!o.limits.connectMs) o.limits.connectMs = EnvironmentSeconds("KIVO_CONNECT_TIMEOUT");
    if (!o.limits.deviceMs) o.limits.deviceMs = EnvironmentSeconds("KIVO_TIMEOUT");
  }
  if (fleet) {
    if (!o.limits.connectMs) o.limits.connectMs = kFleetConnectMs;
    if (!o.limits.deviceMs) o.limits.deviceMs = kFleetDeviceMs;
  }
  return o;
}

}  // namespace kivo::cli
