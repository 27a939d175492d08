// The dispatcher picks the road by the target and names it in the trace;
// the test seam stands in for both roads.
#include "transport/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/thread_state.h"
#include "platform/trace.h"

namespace kivo::transport {
namespace {

std::vector<std::string> gRoads;

void Record(const KIVOLIB_TraceRecord* r, void*) { gRoads.push_back(r->road); }

ResultCode Echo(const TransactionRequest& request, TransactionOutcome* outcome, uint32_t* networkError) {
  *networkError = 7;
  outcome->response = platform::AllocateBuffer(request.requestLength);
  std::copy(request.request, request.request + request.requestLength, outcome->response.get());
  outcome->responseLength = request.requestLength;
  return kSuccess;
}

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    gRoads.clear();
    platform::SetTraceHook(Record, nullptr);
    platform::SetThreadPrepared(true);
    // Neither provider socket exists there, and the thread has no SOAP
    // context: each real road fails in its own way.
    setenv("KIVOLIB_PROVIDER_DIR", "/nonexistent/kivo-dispatcher-test", 1);
  }
  void TearDown() override {
    SetRoadForTesting(nullptr);
    unsetenv("KIVOLIB_PROVIDER_DIR");
    platform::SetThreadPrepared(false);
    platform::SetTraceHook(nullptr, nullptr);
  }
};

TEST_F(Dispatcher, EachTargetTakesItsRoadAndTheTraceNamesIt) {
  struct Case {
    const char* url;
    const char* road;
    ResultCode realRoad;  // without the seam
  } cases[] = {
      {nullptr, "local", kLocalTransportFailed},
      {"http://127.0.0.1:1/StorageService", "http", kThreadNotInitialized},
      {"https://127.0.0.1:1/StorageService", "https", kThreadNotInitialized},
      {"HTTPS://127.0.0.1:1/StorageService", "https", kThreadNotInitialized},
  };
  const std::vector<uint8_t> message = {1, 2, 3, 4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url != nullptr ? c.url : "no URL");
    const TransactionRequest request = RequestFor(c.url, nullptr, nullptr, nullptr, message.data(), message.size());
    gRoads.clear();
    SetRoadForTesting(nullptr);
    TransactionOutcome real;
    EXPECT_EQ(ExecuteTransaction(request, &real, nullptr), c.realRoad);

    // The seam gets the same request and, for a null networkError, a place
    // of its own to write to.
    SetRoadForTesting(Echo);
    TransactionOutcome seam;
    uint32_t networkError = 99;
    ASSERT_EQ(ExecuteTransaction(request, &seam, &networkError), kSuccess);
    EXPECT_EQ(networkError, 7u);
    ASSERT_EQ(seam.responseLength, message.size());
    EXPECT_TRUE(std::equal(message.begin(), message.end(), seam.response.get()));
    TransactionOutcome unreported;
    EXPECT_EQ(ExecuteTransaction(request, &unreported, nullptr), kSuccess);

    EXPECT_EQ(gRoads, std::vector<std::string>(3, c.road));
  }
}

}  // namespace
}  // namespace kivo::transport
