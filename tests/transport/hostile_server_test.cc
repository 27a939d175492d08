// A broken or hostile server must give a result code: no crash, no hang past
// the timeouts, no unbounded memory.
#include <chrono>

#include <gtest/gtest.h>

#include "scripted_server.h"
#include "transport/http_transport_state.h"
#include "transport_fixture.h"

namespace kivo::testing {
namespace {

using HostileServer = PreparedThread;

std::string Header(size_t contentLength) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(contentLength) + "\r\n\r\n";
}

TEST_F(HostileServer, EveryFaultEndsInAResultCode) {
  const std::string envelope = ScriptedServer::ResponseEnvelope(0, Base64("fine"));
  struct Case {
    const char* name;
    ScriptedReply reply;
  } cases[] = {
      {"body above the cap", {Header(transport::kMaxResponseBody + 1) + std::string(transport::kMaxResponseBody + 1, 'A')}},
      {"endless body", {"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<", false, false, 64 * 1024}},
      {"endless 401 body", {"HTTP/1.1 401 No\r\nWWW-Authenticate: NTLM\r\n\r\n", false, false, 64 * 1024}},
      {"endless chunked body", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n", false, false, 0x10000}},
      {"dropped midway", {Header(envelope.size()) + envelope.substr(0, envelope.size() / 2), true}},
      {"dropped before the status line", {"", true}},
      {"not http", {"SSH-2.0-OpenSSH_9.2\r\n", true}},
      {"garbage status line", {"HTTP/1.1 abc\r\n\r\n", true}},
      {"never answers", {"", false, true}},
      {"huge header line", {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(200 * 1024, 'h') + "\r\n\r\n", true}},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const ScriptedRequest&, size_t) { return c.reply; });
    const auto start = std::chrono::steady_clock::now();
    CallResult r = Call(server.Url().c_str(), nullptr, nullptr, Bytes("req"));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.result, kNetworkFailure) << c.name;
    EXPECT_NE(r.networkError, 0u) << c.name;
    EXPECT_FALSE(r.hasResponse) << c.name;
    // Bounded by the short test timeouts (three of them per attempt at most).
    EXPECT_LE(seconds, 4 * kShortTimeout) << c.name;
  }
}

TEST_F(HostileServer, RefusedConnection) {
  int port = 0;
  {
    ScriptedServer gone([](const ScriptedRequest&, size_t) { return ScriptedReply(); });
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/StorageService";
  CallResult r = Call(url.c_str(), nullptr, nullptr, Bytes("req"));
  EXPECT_EQ(r.result, kNetworkFailure);
  EXPECT_EQ(r.networkError, 22u);
}

}  // namespace
}  // namespace kivo::testing
