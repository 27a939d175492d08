// Reading the fan-out options.
#include "fanout_options.h"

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

}  // namespace

FanoutOptions ReadFanoutOptions(const ParsedArgs& args, bool fleet) {
  FanoutOptions o;
  o.fanout = CountOption(args, "fanout", kDefaultFanout, 1, kMaxFanout);
  o.retries = CountOption(args, "retry", 0, 0, 100);
  o.collate = args.Flag("collate");
  o.limits.connectMs = SecondsOption(args, "connect-timeout");
  o.limits.deviceMs = SecondsOption(args, "timeout");
  o.deadlineMs = SecondsOption(args, "deadline");
  if (fleet) {
    if (!o.limits.connectMs) o.limits.connectMs = kFleetConnectMs;
    if (!o.limits.deviceMs) o.limits.deviceMs = kFleetDeviceMs;
  }
  return o;
}

}  // namespace kivo::cli
