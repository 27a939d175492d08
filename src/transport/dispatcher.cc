#include "transport/dispatcher.h"

#include <strings.h>

#include <atomic>
#include <chrono>

#include "base/bytes.h"
#include "platform/trace.h"

namespace kivo::transport {

namespace {

std::atomic<Carrier> gCarrierForTesting{nullptr};

// With a URL the HTTP road, without one the local road.
const Road& RoadFor(const TransactionRequest& request) { return request.url != nullptr ? kHttpRoad : kLocalRoad; }

ResultCode RunRoad(const Road& road, const TransactionRequest& request, TransactionOutcome* outcome,
                   uint32_t* networkError) {
  if (Carrier carry = gCarrierForTesting.load()) return carry(request, outcome, networkError);
  return road.carry(request, outcome, networkError);
}

// A little-endian u32 at offset, 0 when the bytes do not reach that far.
uint32_t U32At(const uint8_t* bytes, size_t size, size_t offset) {
  uint32_t value = 0;
  return base::ByteView(bytes, size).U32At(offset, &value) ? value : 0;
}

// The trace's name of the road: the HTTP road to an https: URL is "https".
const char* TraceName(const Road& road, const char* url) {
  return url != nullptr && strncasecmp(url, "https:", 6) == 0 ? "https" : road.name;
}

// One record for the application's trace hook. A request of the 12-byte
// header alone is a device-information query, whose reply carries its status
// right after the header; every other reply carries it at offset 20.
void Trace(const Road& road, const TransactionRequest& request, const TransactionOutcome& outcome, ResultCode result,
           uint32_t networkError, std::chrono::steady_clock::duration elapsed) {
  KIVOLIB_TraceRecord record{};
  record.commandCode = U32At(request.request, request.requestLength, 4);
  record.requestSize = request.requestLength;
  const uint8_t* response = outcome.response.get();
  record.responseSize = response != nullptr ? outcome.responseLength : 0;
  record.result = result;
  record.deviceStatus = U32At(response, record.responseSize, request.requestLength == 12 ? 12 : 20);
  record.networkError = networkError;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  record.microseconds = micros > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(micros);
  record.road = TraceName(road, request.url);
  platform::EmitTrace(record);
}

}  // namespace

void SetRoadForTesting(Carrier carry) { gCarrierForTesting.store(carry); }

ResultCode ExecuteTransaction(const TransactionRequest& request, TransactionOutcome* outcome, uint32_t* networkError) {
  // The remote road always has somewhere to write its detail.
  uint32_t scratch = 0;
  uint32_t* error = networkError != nullptr ? networkError : &scratch;
  *error = 0;
  const Road& road = RoadFor(request);
  if (!platform::TraceEnabled()) return RunRoad(road, request, outcome, error);
  const auto start = std::chrono::steady_clock::now();
  const ResultCode result = RunRoad(road, request, outcome, error);
  Trace(road, request, *outcome, result, *error, std::chrono::steady_clock::now() - start);
  return result;
}

}  // namespace kivo::transport
