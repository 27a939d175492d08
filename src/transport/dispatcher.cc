#include "transport/dispatcher.h"

#include <atomic>

#include "platform/local_channel.h"
#include "transport/soap_transaction.h"

namespace kivo::transport {

namespace {
std::atomic<Road> gRoad{nullptr};
}  // namespace

void SetRoadForTesting(Road road) { gRoad.store(road); }

ResultCode ExecuteTransaction(const TransactionRequest& request, TransactionOutcome* outcome, uint32_t* networkError) {
  // The remote road always has somewhere to write its detail.
  uint32_t scratch = 0;
  uint32_t* error = networkError != nullptr ? networkError : &scratch;
  *error = 0;
  if (Road road = gRoad.load()) return road(request, outcome, error);
  if (request.url != nullptr) return SoapTransaction(request, outcome, error);
  return platform::LocalTransaction(request.request, request.requestLength, &outcome->response,
                                    &outcome->responseLength, &outcome->alternateTarget);
}

}  // namespace kivo::transport
