// A session record inserted into the session list by hand, and a road put in
// place of the transports that answers its requests, for tests that drive
// the block and group exports below the transport layer.
//
// The road keeps every request it was handed, so a test can tell what was
// sent and that nothing was. Its responder is either a script (for responses
// no real device sends) or a real device core; Reply() builds a response
// signed the way a device signs it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "kivolib.h"
#include "platform/buffer.h"
#include "platform/library_state.h"
#include "platform/thread_state.h"
#include "base/bytes.h"
#include "protocol/command_table.h"
#include "protocol/digest.h"
#include "protocol/session.h"
#include "protocol/session_list.h"
#include "protocol/session_fixture.h"
#include "transport/dispatcher.h"

namespace kivo::testing {

using Bytes = std::vector<uint8_t>;

// Little-endian byte strings for scripted responses.
class ByteWriter {
 public:
  ByteWriter& U16(uint16_t v) {
    bytes_.push_back(static_cast<uint8_t>(v));
    bytes_.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  ByteWriter& U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    return U16(static_cast<uint16_t>(v >> 16));
  }
  ByteWriter& Raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  ByteWriter& Text(const char* s) { return Raw(s, std::strlen(s)); }
  ByteWriter& Fill(size_t n, uint8_t value) {
    bytes_.insert(bytes_.end(), n, value);
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// The road's one instance: a Road is a plain function pointer.
class TestRoad {
 public:
  using Responder = std::function<Bytes(const Bytes& request)>;

  static TestRoad& Get() {
    static TestRoad road;
    return road;
  }

  void Install(Responder responder) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      responder_ = std::move(responder);
      requests_.clear();
    }
    transport::SetRoadForTesting(&Carry);
  }
  void Uninstall() {
    transport::SetRoadForTesting(nullptr);
    std::lock_guard<std::mutex> lock(lock_);
    responder_ = nullptr;
  }
  std::vector<Bytes> Requests() const {
    std::lock_guard<std::mutex> lock(lock_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard<std::mutex> lock(lock_);
    requests_.clear();
  }

 private:
  static ResultCode Carry(const transport::TransactionRequest& request, transport::TransactionOutcome* outcome,
                          uint32_t*) {
    TestRoad& self = Get();
    Bytes in(request.request, request.request + request.requestLength);
    Responder responder;
    {
      std::lock_guard<std::mutex> lock(self.lock_);
      self.requests_.push_back(in);
      responder = self.responder_;
    }
    if (!responder) return kNetworkFailure;
    const Bytes out = responder(in);
    outcome->response = platform::AllocateBuffer(out.size());
    if (!outcome->response) return kInternalError;
    if (!out.empty()) std::memcpy(outcome->response.get(), out.data(), out.size());
    outcome->responseLength = static_cast<uint32_t>(out.size());
    return kSuccess;
  }

  mutable std::mutex lock_;
  Responder responder_;
  std::vector<Bytes> requests_;
};

// Command index of a request (its code is 0x03000000 + index).
inline uint32_t CommandOf(const Bytes& request) { return base::LoadU32(request.data() + 4) - 0x03000000u; }
inline uint32_t WordAt(const Bytes& message, size_t offset) { return base::LoadU32(message.data() + offset); }

// A session-command response to request: status at 20, an unread word at 24,
// results from 28, signed under keys.ResponseKey with the request's sequence
// number echoed.
inline Bytes Reply(const protocol::SessionKeys& keys, const Bytes& request, uint32_t status, const Bytes& results) {
  Bytes r(28 + results.size() + protocol::kMacSize, 0);
  r[0] = 1;
  base::StoreU32(&r[4], base::LoadU32(request.data() + 4) | protocol::kResponseBit);
  base::StoreU32(&r[8], static_cast<uint32_t>(r.size() - 12));
  base::StoreU32(&r[16], base::LoadU32(request.data() + 16));
  base::StoreU32(&r[20], status);
  if (!results.empty()) std::memcpy(&r[28], results.data(), results.size());
  protocol::ComputeMac(keys.ResponseKey, r.data(), r.size() - protocol::kMacSize, &r[r.size() - protocol::kMacSize]);
  return r;
}

// A hand-made live session: the library counts as started, the thread as
// prepared, and the record is a session-list member until the fixture ends.
class HandMadeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::LibraryInitialized.store(true);
    platform::SetThreadPrepared(true);
    session_ = static_cast<protocol::ApplicationSession*>(std::calloc(1, sizeof(protocol::ApplicationSession)));
    ASSERT_NE(session_, nullptr);
    *session_ = MakeSession();
    std::lock_guard<std::mutex> lock(protocol::SessionListLock());
    protocol::InsertSessionLocked(session_);
  }
  void TearDown() override {
    TestRoad::Get().Uninstall();
    protocol::RemoveSession(session_);
    platform::SetThreadPrepared(false);
    platform::LibraryInitialized.store(false);
  }

  ApplicationHandle handle() const { return protocol::ToHandle(session_); }
  protocol::ApplicationSession* session() const { return session_; }

  // Answers every request with status and results, signed for this session.
  void Script(std::function<Bytes(const Bytes& request)> answer) { TestRoad::Get().Install(std::move(answer)); }
  void ScriptReply(uint32_t status, const Bytes& results) {
    const protocol::SessionKeys keys = session_->Keys;
    Script([keys, status, results](const Bytes& request) { return Reply(keys, request, status, results); });
  }
  std::vector<Bytes> Sent() const { return TestRoad::Get().Requests(); }

  // Calls that must be refused with 4099 before anything is sent, leaving
  // *output (which every call may write) as it was.
  struct Refusal {
    const char* name;
    std::function<uint32_t(ApplicationHandle)> call;
  };
  void ExpectRefusedUnsent(const std::vector<Refusal>& cases, uint32_t* output) {
    ScriptReply(0, {});
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.name);
      *output = 77;
      EXPECT_EQ(c.call(handle()), KIVOLIB_STATUS_INVALID_PARAMETER);
      EXPECT_TRUE(Sent().empty());
      EXPECT_EQ(*output, 77u);
    }
  }

  // Successful responses carrying these results (from offset 28), each
  // handed to check with the result the call must give.
  struct ScriptedResults {
    const char* name;
    Bytes results;
    uint32_t expected;
  };
  template <typename Check>
  void ForEachScripted(const std::vector<ScriptedResults>& cases, Check check) {
    for (const ScriptedResults& c : cases) {
      SCOPED_TRACE(c.name);
      ScriptReply(0, c.results);
      check(c.expected);
    }
  }

 private:
  protocol::ApplicationSession* session_ = nullptr;
};

}  // namespace kivo::testing
