#include "transport/dispatcher.h"

#include <atomic>
#include <chrono>
#include <strings.h>

#include "transport/local_road.h"
#include "platform/trace.h"
#include "transport/soap_transaction.h"

namespace kivo::transport {

namespace {

std::atomic<Road> gRoad{nullptr};

ResultCode RunRoad(const TransactionRequest& request, TransactionOutcome* outcome, uint32_t* networkError) {
  if (Road road = gRoad.load()) return road(request, outcome, networkError);
  if (request.url != nullptr) return SoapTransaction(request, outcome, networkError);
  return LocalTransaction(request.request, request.requestLength, &outcome->response,
                                    &outcome->responseLength, &outcome->alternateTarget);
}

// A little-endian u32 at offset, 0 when the bytes do not reach that far.
uint32_t U32At(const uint8_t* bytes, size_t size, size_t offset) {
  if (bytes == nullptr || size < offset + 4) return 0;
  return static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<uint32_t>(bytes[offset + 2]) << 16) | (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}

// One record for the application's trace hook. A request of the 12-byte
// header alone is a device-information query, whose reply carries its status
// right after the header; every other reply carries it at offset 20.
void Trace(const TransactionRequest& request, const TransactionOutcome& outcome, ResultCode result,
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
  record.road = request.url == nullptr ? "local" : strncasecmp(request.url, "https:", 6) == 0 ? "https" : "http";
  platform::EmitTrace(record);
}

}  // namespace

void SetRoadForTesting(Road road) { gRoad.store(road); }

ResultCode ExecuteTransaction(const TransactionRequest& request, TransactionOutcome* outcome, uint32_t* networkError) {
  // The remote road always has somewhere to write its detail.
  uint32_t scratch = 0;
  uint32_t* error = networkError != nullptr ? networkError : &scratch;
  *error = 0;
  if (!platform::TraceEnabled()) return RunRoad(request, outcome, error);
  const auto start = std::chrono::steady_clock::now();
  const ResultCode result = RunRoad(request, outcome, error);
  Trace(request, *outcome, result, *error, std::chrono::steady_clock::now() - start);
  return result;
}

}  // namespace kivo::transport
