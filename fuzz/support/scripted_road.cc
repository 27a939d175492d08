#include "support/scripted_road.h"

#include <cstring>

#include "platform/buffer.h"
#include "platform/result.h"
#include "protocol/command_table.h"
#include "protocol/digest.h"
#include "protocol/framing.h"
#include "support/check.h"
#include "support/commands.h"
#include "transport/dispatcher.h"

namespace kivo::fuzz {

namespace {

const RoadScript* gScript = nullptr;
size_t gCalls = 0;

constexpr uint32_t kStorageBase = 0x03000000;


// What every request the library builds must look like.
void CheckRequest(const RoadScript& script, const uint8_t* request, size_t length) {
  base::ByteView view(request, length);
  uint32_t code = 0;
  uint32_t bodyLength = 0;
  FUZZ_CHECK(request != nullptr && length >= protocol::kHeaderSize, "request of %zu bytes", length);
  FUZZ_CHECK(length <= protocol::kMaxMessageSize, "request of %zu bytes", length);
  view.U32At(4, &code);
  view.U32At(8, &bodyLength);
  FUZZ_CHECK(request[0] == 1 && request[1] == 0 && bodyLength + protocol::kHeaderSize == length,
             "request header %02x %02x, body length %u for %zu bytes", request[0], request[1], bodyLength, length);
  const uint32_t index = CommandIndexOf(code);
  if (!IsAuthenticatedCommand(index)) return;
  const bool registration = index == protocol::command::kRegisterApplication;
  const uint8_t* key = registration ? script.registrationRequestKey : script.requestKey;
  if (key == nullptr) return;
  FUZZ_CHECK(length >= protocol::kRequestPrefixSize + 4 + protocol::kMacSize, "short request");
  uint8_t mac[protocol::kMacSize];
  protocol::ComputeMac(key, request, length - protocol::kMacSize, mac);
  FUZZ_CHECK(protocol::MacEquals(mac, request + length - protocol::kMacSize), "request 0x%08x not signed", code);
  if (!registration) {
    uint32_t application = 0;
    view.U32At(protocol::kRequestPrefixSize, &application);
    FUZZ_CHECK(application == script.applicationId, "request for application %u", application);
  }
}

ResultCode Carry(const transport::TransactionRequest& request, transport::TransactionOutcome* outcome,
                 uint32_t* networkError) {
  const RoadScript* script = gScript;
  const size_t n = gCalls++;
  if (script == nullptr) return kNetworkFailure;
  CheckRequest(*script, request.request, request.requestLength);
  if (n >= script->responses.size()) {
    *networkError = 12029;  // as if the target could not be reached
    return kNetworkFailure;
  }
  const base::ByteView scripted = script->responses[n];
  std::vector<uint8_t> response(scripted.data(), scripted.data() + scripted.size());
  uint32_t code = 0;
  base::ByteView(request.request, request.requestLength).U32At(4, &code);
  const bool registration = code == kStorageBase;
  FixResponse(response, request.request, request.requestLength, script->flags,
              registration ? script->registrationResponseKey : script->responseKey);

  outcome->response = platform::AllocateBuffer(response.size());
  if (!outcome->response) return kInternalError;
  if (!response.empty()) std::memcpy(outcome->response.get(), response.data(), response.size());
  outcome->responseLength = static_cast<uint32_t>(response.size());
  outcome->alternateTarget = (script->flags & road::kAlternateTarget) != 0;
  if ((script->flags & road::kFailLast) != 0 && n + 1 == script->responses.size()) {
    // A failing road may still hand a buffer over; the caller frees it.
    *networkError = 5;
    return kNetworkFailure;
  }
  return kSuccess;
}

}  // namespace

void InstallScriptedRoad(const RoadScript* script) {
  gScript = script;
  gCalls = 0;
  transport::SetRoadForTesting(script != nullptr ? &Carry : nullptr);
}

size_t ScriptedRoadCalls() { return gCalls; }

void FixResponse(std::vector<uint8_t>& response, const uint8_t* request, size_t requestLength, uint8_t flags,
                 const uint8_t* responseKey) {
  const size_t size = response.size();
  base::ByteView in(request, requestLength);
  if ((flags & road::kFixLength) != 0 && size >= protocol::kHeaderSize) {
    base::StoreU32(&response[8], static_cast<uint32_t>(size - protocol::kHeaderSize));
  }
  uint32_t code = 0;
  in.U32At(4, &code);
  if ((flags & road::kFixCode) != 0 && size >= 8) {
    base::StoreU32(&response[4], code | protocol::kResponseBit);
  }
  if ((flags & road::kFixDigest) != 0 && IsAuthenticatedCommand(CommandIndexOf(code)) && responseKey != nullptr &&
      size >= protocol::kMinAuthenticatedResponseSize) {
    uint32_t sequence = 0;
    in.U32At(16, &sequence);
    base::StoreU32(&response[16], sequence);
    protocol::ComputeMac(responseKey, response.data(), size - protocol::kMacSize,
                         &response[size - protocol::kMacSize]);
  }
}

}  // namespace kivo::fuzz
