// Shared set-up of the transport tests: the library's locks, a prepared
// calling thread with short timeouts, and one remote or local transaction
// with its outcome.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/library_state.h"
#include "platform/thread_state.h"
#include "transport/dispatcher.h"
#include "transport/thread_context.h"

namespace kivo::testing {

struct CallResult {
  ResultCode result = 0;
  uint32_t networkError = 0;
  bool hasResponse = false;
  std::vector<uint8_t> response;
  bool alternateTarget = false;
};

inline std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A request message with a command code, so the emulator's log shows it;
// tag makes calls tell apart.
inline std::vector<uint8_t> Message(uint8_t tag) {
  std::vector<uint8_t> m(16, 0);
  m[0] = 1;
  m[4] = 28;
  m[12] = tag;
  return m;
}

inline CallResult Call(const char* url, const char16_t* user, const char16_t* password,
                       const std::vector<uint8_t>& request, const TransportOptions* options = nullptr) {
  const transport::TransactionRequest in =
      transport::RequestFor(url, user, password, options, request.data(), request.size());
  transport::TransactionOutcome outcome;
  CallResult r;
  r.networkError = 0xDEADBEEF;
  r.result = transport::ExecuteTransaction(in, &outcome, &r.networkError);
  r.hasResponse = static_cast<bool>(outcome.response);
  if (outcome.response) r.response.assign(outcome.response.get(), outcome.response.get() + outcome.responseLength);
  r.alternateTarget = outcome.alternateTarget;
  return r;
}

// Locks ready and the calling thread prepared; the thread is released after
// the test.
class PreparedThread : public ::testing::Test {
 protected:
  static constexpr int kShortTimeout = 3;
  void SetUp() override {
    platform::CreateLocks();
    transport::SetContextTimeoutForTesting(kShortTimeout);
    ASSERT_EQ(transport::InitializeThreadContext(), kSuccess);
  }
  void TearDown() override {
    transport::UninitializeThreadContext();
    transport::SetContextTimeoutForTesting(0);
  }
};

}  // namespace kivo::testing
