// The thread rules: which threads may run remote and local transactions, what
// preparing and releasing a thread does, and the network error exports.
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kivolib.h"
#include "platform/library_state.h"
#include "platform/thread_state.h"
#include "protocol/session.h"
#include "protocol/session_list.h"
#include "scripted_server.h"
#include "transport/http_transport.h"
#include "transport/thread_context.h"
#include "transport_fixture.h"

namespace kivo::testing {
namespace {

ScriptedReply Ok() { return ScriptedServer::Http(200, ScriptedServer::ResponseEnvelope(0, Base64("ok"))); }

class ThreadRules : public ::testing::Test {
 protected:
  void SetUp() override { platform::CreateLocks(); }
  void TearDown() override { KIVOLIB_UninitializeCOMinThread(); }
};

TEST_F(ThreadRules, UnpreparedThreadGets4105OnBothRoadsAndSendsNothing) {
  ScriptedServer server([](const ScriptedRequest&, size_t) { return Ok(); });
  transport::LibraryLastNetworkError.store(77);
  CallResult remote = Call(server.Url("/S.asmx").c_str(), u"u", u"p", Bytes("r"));
  EXPECT_EQ(remote.result, kThreadNotInitialized);
  EXPECT_EQ(remote.networkError, 0u);
  EXPECT_FALSE(remote.hasResponse);
  EXPECT_TRUE(remote.alternateTarget);  // decided before the thread is looked at
  EXPECT_EQ(transport::LibraryLastNetworkError.load(), 77u);
  CallResult local = Call(nullptr, nullptr, nullptr, Bytes("r"));
  EXPECT_EQ(local.result, kThreadNotInitialized);
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST_F(ThreadRules, PrepareReplaceAndRelease) {
  ScriptedServer server([](const ScriptedRequest&, size_t) { return Ok(); });
  ASSERT_EQ(KIVOLIB_InitializeCOMinThread(), kSuccess);
  struct soap* first = nullptr;
  ASSERT_EQ(transport::FindThreadContext(&first), kSuccess);
  EXPECT_TRUE(transport::HasHttpTransport(first));
  EXPECT_EQ(first->recv_timeout, 80);
  EXPECT_EQ(first->send_timeout, 80);
  EXPECT_EQ(first->connect_timeout, 80);
  EXPECT_EQ(first->accept_timeout, 80);
  ASSERT_EQ(Call(server.Url().c_str(), nullptr, nullptr, Bytes("r")).result, kSuccess);

  // A second preparation replaces the context; the thread stays prepared.
  ASSERT_EQ(KIVOLIB_InitializeCOMinThread(), kSuccess);
  struct soap* second = nullptr;
  ASSERT_EQ(transport::FindThreadContext(&second), kSuccess);
  EXPECT_TRUE(transport::HasHttpTransport(second));
  ASSERT_EQ(Call(server.Url().c_str(), nullptr, nullptr, Bytes("r")).result, kSuccess);
  EXPECT_EQ(server.Connections(), 2u);  // the old context's connection went with it

  ASSERT_EQ(KIVOLIB_UninitializeCOMinThread(), kSuccess);
  EXPECT_FALSE(platform::IsThreadPrepared());
  EXPECT_EQ(transport::FindThreadContext(&second), kThreadNotInitialized);
  EXPECT_EQ(Call(server.Url().c_str(), nullptr, nullptr, Bytes("r")).result, kThreadNotInitialized);
  EXPECT_EQ(KIVOLIB_UninitializeCOMinThread(), kSuccess);  // no entry: still 0
}

TEST_F(ThreadRules, AContextHoldingTheTransportIsNotCopied) {
  ASSERT_EQ(KIVOLIB_InitializeCOMinThread(), kSuccess);
  struct soap* context = nullptr;
  ASSERT_EQ(transport::FindThreadContext(&context), kSuccess);
  struct soap* copy = soap_copy(context);
  if (copy != nullptr) {
    EXPECT_EQ(copy->error, 11);
    EXPECT_FALSE(transport::HasHttpTransport(copy));
    soap_free(copy);
  }
  EXPECT_TRUE(transport::HasHttpTransport(context));
}

TEST_F(ThreadRules, LocksNotReadyRefusesBothThreadCalls) {
  platform::DestroyLocks();
  EXPECT_EQ(KIVOLIB_InitializeCOMinThread(), kNotInitialized);
  EXPECT_EQ(KIVOLIB_UninitializeCOMinThread(), kNotInitialized);
  EXPECT_FALSE(platform::IsThreadPrepared());
  platform::CreateLocks();
}

TEST_F(ThreadRules, ContextsBelongToTheirThreads) {
  ScriptedServer server([](const ScriptedRequest&, size_t) { return Ok(); });
  ASSERT_EQ(KIVOLIB_InitializeCOMinThread(), kSuccess);
  // Another thread's release does not touch this thread's context, and an
  // unprepared thread finds none even though this one has.
  std::thread other([&] {
    EXPECT_EQ(KIVOLIB_UninitializeCOMinThread(), kSuccess);
    struct soap* none = nullptr;
    EXPECT_EQ(transport::FindThreadContext(&none), kThreadNotInitialized);
  });
  other.join();
  EXPECT_EQ(Call(server.Url().c_str(), nullptr, nullptr, Bytes("r")).result, kSuccess);

  // Prepared threads run in parallel, each on its own connection.
  std::vector<std::thread> workers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      if (KIVOLIB_InitializeCOMinThread() != kSuccess) return;
      for (int i = 0; i < 5; ++i) {
        if (Call(server.Url().c_str(), nullptr, nullptr, Bytes("r")).result == kSuccess) ++ok;
      }
      KIVOLIB_UninitializeCOMinThread();
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(server.Connections(), 5u);
}

// The thread's context and identifier are remembered per thread; a forked
// child's thread has another identifier and must not use the parent's
// context (its connections are the parent's too).
TEST_F(ThreadRules, AForkedChildFindsNoContextUntilItPreparesAgain) {
  ASSERT_EQ(KIVOLIB_InitializeCOMinThread(), kSuccess);
  struct soap* parentContext = nullptr;
  ASSERT_EQ(transport::FindThreadContext(&parentContext), kSuccess);
  const uint32_t parentId = transport::CurrentThreadId();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int faults = 0;
    struct soap* found = nullptr;
    if (transport::FindThreadContext(&found) != kThreadNotInitialized) faults |= 1;
    if (transport::CurrentThreadId() == parentId ||
        transport::CurrentThreadId() != static_cast<uint32_t>(::syscall(SYS_gettid))) {
      faults |= 2;
    }
    if (KIVOLIB_InitializeCOMinThread() != kSuccess || transport::FindThreadContext(&found) != kSuccess ||
        found == parentContext) {
      faults |= 4;
    }
    ::_exit(faults);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: inherited context found, 2: stale thread id, 4: no fresh context";
  struct soap* still = nullptr;
  ASSERT_EQ(transport::FindThreadContext(&still), kSuccess);
  EXPECT_EQ(still, parentContext);
  EXPECT_EQ(transport::CurrentThreadId(), parentId);
}

TEST_F(ThreadRules, LastNetworkError) {
  ScriptedServer server([](const ScriptedRequest&, size_t) { return ScriptedServer::Http(403, ""); });
  ASSERT_EQ(KIVOLIB_InitializeCOMinThread(), kSuccess);
  KIVOLIB_GetLastNetworkError(nullptr, nullptr);  // does nothing

  // The library-wide value follows the latest remote transaction, even one
  // made without an error out-value.
  transport::TransactionRequest in;
  const std::string url = server.Url();
  in.url = url.c_str();
  uint8_t byte = 1;
  in.request = &byte;
  in.requestLength = 1;
  transport::TransactionOutcome outcome;
  EXPECT_EQ(transport::ExecuteTransaction(in, &outcome, nullptr), kNetworkFailure);
  uint32_t error = 0;
  KIVOLIB_GetLastNetworkError(nullptr, &error);
  EXPECT_EQ(error, 23u);

  // A live session's own value.
  auto* session = static_cast<protocol::ApplicationSession*>(std::calloc(1, sizeof(protocol::ApplicationSession)));
  session->LastNetworkError = 42;
  {
    std::lock_guard<std::mutex> lock(protocol::SessionListLock());
    protocol::InsertSessionLocked(session);
  }
  KIVOLIB_GetLastNetworkError(protocol::ToHandle(session), &error);
  EXPECT_EQ(error, 42u);
  protocol::RemoveSession(session);

  // A handle that is not a live session reads as "no error known".
  int notASession = 0;
  error = 99;
  KIVOLIB_GetLastNetworkError(reinterpret_cast<ApplicationHandle>(&notASession), &error);
  EXPECT_EQ(error, 0u);
}

}  // namespace
}  // namespace kivo::testing
