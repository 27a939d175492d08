// Applications and capacity: listing and describing the registered
// applications, ending a registration, removing an application with all it
// owns, and the free space of the device.
#include "device/handlers.h"
#include "device/message_reader.h"
#include "device/statuses.h"

namespace kivo::device {

// ListSelector = index of the first application to list; ListValue = number
// of registered applications. Applications stay registered (and listed) from
// their first registration until RemoveApplication, whether or not a client
// session is live.
CommandResult ListApplications(CommandContext& ctx) {
  uint32_t start = 0;
  if (!ReadOnlyWord(ctx, "selector", &start)) return Refuse(status::kMalformedRequest);
  return ListResult(ctx.store.CountApplications(), ctx.store.ListApplications(start, kMaxListEntries));
}

// Any registered application may describe any other: the two attribute
// strings are identity strings 1 and 2 of its registration.
CommandResult DescribeApplication(CommandContext& ctx) {
  uint32_t target = 0;
  if (!ReadOnlyWord(ctx, "target", &target)) return Refuse(status::kMalformedRequest);
  std::optional<ApplicationRecord> app = ctx.store.GetApplication(target);
  if (!app) return Refuse(status::kUnknownApplication);
  CommandResult r = Succeed();
  r.body.U32(0);  // the second word the client does not read
  r.body.WireString(app->attribute1);
  r.body.WireString(app->attribute2);
  return r;
}

// Ends the one registration that signed the request; the application, its
// blocks, locks and groups stay.
CommandResult UnregisterApplication(CommandContext& ctx) {
  if (!ParamReader(ctx.params).AtEnd()) return Refuse(status::kMalformedRequest);
  CommandResult r = Succeed();
  r.effect = SessionEffect::kEndRegistration;
  return r;
}

CommandResult RemoveApplication(CommandContext& ctx) {
  if (!ParamReader(ctx.params).AtEnd()) return Refuse(status::kMalformedRequest);
  ctx.store.RemoveApplication(ctx.application);
  CommandResult r = Succeed();
  r.effect = SessionEffect::kRemoveApplication;
  return r;
}

// Capacity minus the sizes of all allocated blocks, device-wide.
CommandResult BytesAvailable(CommandContext& ctx) {
  if (!ParamReader(ctx.params).AtEnd()) return Refuse(status::kMalformedRequest);
  const uint64_t used = ctx.store.AllocatedBytes();
  const uint64_t capacity = ctx.config.capacityBytes;
  CommandResult r = Succeed();
  // A state file reopened with a smaller capacity may hold more than fits.
  r.body.U32(used >= capacity ? 0 : static_cast<uint32_t>(capacity - used));
  return r;
}

}  // namespace kivo::device
