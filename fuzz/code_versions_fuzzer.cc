// Fuzz target: the device's code-versions reply, which decides whether a
// URL naming this machine is served through the local channel.
//
// The input is checked directly by CheckDeviceInfoReply and
// ValidateCodeVersions, and then, through the road seam, it is the local
// device's answer to QueryLegacyMode. Whatever the bytes, the query must
// decide only on a reply that both checks accept, decide 0 or 1, and leave
// its output alone otherwise.
//
// Input: u8 flags (road::kFixCode, road::kFixLength of
// support/scripted_road.h), then the reply.
#include <cstdint>

#include "api/target.h"
#include "protocol/command_table.h"
#include "protocol/framing.h"
#include "support/check.h"
#include "support/fuzz_input.h"
#include "support/guarded.h"
#include "support/library_env.h"
#include "support/scripted_road.h"

namespace {

using namespace kivo;

constexpr size_t kEntriesOffset = 85;
constexpr size_t kEntrySize = 44;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartLibrary();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  fuzz::RoadScript script;
  script.flags = in.U8() & (fuzz::road::kFixCode | fuzz::road::kFixLength);
  const base::ByteView raw = in.Rest();
  script.responses.push_back(raw);

  // The reply as the query sees it, fix-ups applied.
  std::vector<uint8_t> reply(raw.data(), raw.data() + raw.size());
  uint8_t request[protocol::kHeaderSize] = {1, 0, 0, 0};
  base::StoreU32(request + 4, protocol::kCodeVersionsRequestCode);
  fuzz::FixResponse(reply, request, sizeof request, script.flags, nullptr);
  const base::ByteView view(reply.data(), reply.size());

  const ResultCode framed = protocol::CheckDeviceInfoReply(protocol::kCodeVersionsResponseCode, reply.data(),
                                                           static_cast<uint32_t>(reply.size()));
  const ResultCode valid = api::ValidateCodeVersions(view);
  if (valid == kSuccess) {
    uint32_t n = 0;
    FUZZ_CHECK(view.U32At(81, &n) && n <= 50 && kEntriesOffset + n * kEntrySize <= reply.size(),
               "ValidateCodeVersions accepted %u entries in %zu bytes", n, reply.size());
  }

  fuzz::InstallScriptedRoad(&script);
  fuzz::GuardedWord mode;
  const ResultCode decided = api::QueryLegacyMode(mode.get());
  fuzz::InstallScriptedRoad(nullptr);
  FUZZ_CHECK(mode.GuardsIntact(), "canary around the mode overwritten");
  if (decided == kSuccess) {
    FUZZ_CHECK(framed == kSuccess && valid == kSuccess, "decided on a reply the checks refuse (%u, %u)", framed,
               valid);
    FUZZ_CHECK(mode.value() == 0 || mode.value() == 1, "legacy mode %u", mode.value());
  } else {
    FUZZ_CHECK(mode.Unchanged(), "mode written on failure %u", decided);
    // A device status comes back as it stands, before anything else is read.
    if (framed != kSuccess && framed != kGeneralFailure) FUZZ_CHECK(decided == framed, "status %u lost", framed);
  }
  return 0;
}
