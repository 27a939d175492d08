// The HTTP road writes its requests and reads its responses itself, with
// libcurl making the connection and carrying the bytes; a proxy in the
// environment hands the exchange to libcurl's own transfer. Both roads must
// put the same bytes on the wire, read every framing of a response alike,
// and treat a kept-alive connection that ended the same way: replaced
// before a request goes out, and a request without credentials sent again
// when the connection ended under it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scripted_server.h"
#include "transport/exchange_detail.h"
#include "transport/http_auth.h"
#include "transport_fixture.h"

namespace kivo::testing {
namespace {

using DirectExchange = PreparedThread;

constexpr char16_t kUser[] = u"admin";
constexpr char16_t kPassword[] = u"s3cret";

// An environment variable set for a scope, and put back after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

enum class Road { kDirect, kLibcurl };
const char* Name(Road road) { return road == Road::kDirect ? "direct" : "libcurl"; }

// A proxy named, with every host excepted from it: libcurl's transfer
// carries the exchange and connects to the server itself.
struct RoadEnvironment {
  explicit RoadEnvironment(Road road)
      : proxy("http_proxy", road == Road::kLibcurl ? "http://127.0.0.1:9" : nullptr),
        except("no_proxy", road == Road::kLibcurl ? "*" : nullptr),
        exceptUpper("NO_PROXY", nullptr),
        all("all_proxy", nullptr) {}
  ScopedEnv proxy;
  ScopedEnv except;
  ScopedEnv exceptUpper;
  ScopedEnv all;
};

constexpr Road kRoads[] = {Road::kDirect, Road::kLibcurl};

ScriptedReply Ok() { return ScriptedServer::Http(200, ScriptedServer::ResponseEnvelope(0, Base64("ok"))); }

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i * 131 + 17);
  return m;
}

TEST_F(DirectExchange, RequestBytesAreLibcurls) {
  // Basic on an ".asmx" endpoint: the answer to the challenge is the same
  // each time, so the Authorization line can be compared too.
  ScriptedServer server([](const ScriptedRequest& q, size_t) {
    const bool asmx = q.target.size() > 5 && q.target.compare(q.target.size() - 5, 5, ".asmx") == 0;
    if (asmx && q.Header("authorization").empty()) {
      return ScriptedServer::Http(401, "no", "WWW-Authenticate: Basic realm=\"kivo\"\r\n");
    }
    return Ok();
  });
  const struct {
    const char* name;
    std::string path;
    size_t size;
    bool credentials;
  } cases[] = {
      {"empty body", "/StorageService", 0, false},
      {"small body", "/StorageService", 28, false},
      {"4 KiB write", "/StorageService", 4096 + 36, false},
      {"a body past the head's buffer", "/StorageService", 70000, false},
      {"a query", "/StorageService?x=1&y=%41", 28, false},
      {"Basic answered", "/x/Service.asmx", 28, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> seen;
    for (Road road : kRoads) {
      RoadEnvironment env(road);
      const size_t before = server.Requests().size();
      const CallResult r = Call(server.Url(c.path).c_str(), c.credentials ? kUser : nullptr,
                                c.credentials ? kPassword : nullptr, Pattern(c.size));
      ASSERT_EQ(r.result, kSuccess) << Name(road) << " " << r.networkError << " "
                                    << transport::LastFailedExchange().reason;
      const auto requests = server.Requests();
      seen.emplace_back();
      for (size_t i = before; i < requests.size(); ++i) seen.back().push_back(requests[i].raw);
    }
    ASSERT_EQ(seen[0].size(), c.credentials ? 2u : 1u);
    EXPECT_EQ(seen[0], seen[1]);
  }
}

TEST_F(DirectExchange, EveryFramingOfAResponseReadsAlike) {
  const std::string envelope = ScriptedServer::ResponseEnvelope(0, Base64("ok"));
  const std::string half1 = envelope.substr(0, envelope.size() / 2);
  const std::string half2 = envelope.substr(envelope.size() / 2);
  auto hex = [](size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return std::string(text);
  };
  const std::string type = "Content-Type: text/xml\r\n";
  const struct {
    const char* name;
    ScriptedReply reply;
  } cases[] = {
      {"Content-Length", Ok()},
      {"chunks with an extension and a trailer",
       {"HTTP/1.1 200 OK\r\n" + type + "Transfer-Encoding: chunked\r\n\r\n" + hex(half1.size()) + ";x=y\r\n" + half1 +
        "\r\n" + hex(half2.size()) + "\r\n" + half2 + "\r\n0\r\nX-Trailer: t\r\n\r\n"}},
      {"chunks beside a Content-Length they override",
       {"HTTP/1.1 200 OK\r\n" + type + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" +
        hex(envelope.size()) + "\r\n" + envelope + "\r\n0\r\n\r\n"}},
      {"ended by the connection's end", {"HTTP/1.1 200 OK\r\n" + type + "\r\n" + envelope, true}},
      {"after 100 Continue",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + type + "Content-Length: " +
        std::to_string(envelope.size()) + "\r\n\r\n" + envelope}},
      {"line ends without CR",
       {"HTTP/1.1 200 OK\n" + std::string("Content-Type: text/xml\n") + "Content-Length: " +
        std::to_string(envelope.size()) + "\n\n" + envelope}},
      {"HTTP/1.0, then closed",
       {"HTTP/1.0 200 OK\r\n" + type + "Content-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope,
        true}},
  };
  for (const auto& c : cases) {
    for (Road road : kRoads) {
      SCOPED_TRACE(std::string(c.name) + ", " + Name(road));
      RoadEnvironment env(road);
      ScriptedServer server([&](const ScriptedRequest&, size_t) { return c.reply; });
      for (int call = 0; call < 2; ++call) {
        const CallResult r = Call(server.Url().c_str(), nullptr, nullptr, Bytes("req"));
        ASSERT_EQ(r.result, kSuccess) << "call " << call << ": " << r.networkError;
        EXPECT_EQ(Text(r.response), "ok");
      }
    }
  }
}

// A Digest server that takes any answer: the first request draws the
// challenge, every later one carries the stored nonce's next use.
ScriptedReply DigestOr(const ScriptedRequest& q, ScriptedReply answered) {
  if (q.Header("authorization").rfind("Digest ", 0) == 0) return answered;
  return ScriptedServer::Http(401, "no", "WWW-Authenticate: Digest realm=\"kivo\", qop=\"auth\", nonce=\"n1\"\r\n");
}

// Waits (bounded) until the server has ended n connections; each end was
// acknowledged by the client's side, so the client can see it.
void AwaitClosed(const ScriptedServer& server, uint64_t n) {
  for (int i = 0; i < 5000 && server.Closed() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GE(server.Closed(), n);
}

TEST_F(DirectExchange, AConnectionEndedBetweenCallsIsReplacedBeforeTheRequestGoes) {
  for (Road road : kRoads) {
    SCOPED_TRACE(Name(road));
    RoadEnvironment env(road);
    // Each answer ends its connection without saying so.
    ScriptedServer server([](const ScriptedRequest& q, size_t) {
      ScriptedReply ok = Ok();
      ok.close = true;
      return DigestOr(q, ok);
    });
    for (uint64_t call = 1; call <= 3; ++call) {
      const CallResult r = Call(server.Url().c_str(), kUser, kPassword, Bytes("req"));
      ASSERT_EQ(r.result, kSuccess) << "call " << call << ": " << r.networkError;
      AwaitClosed(server, call);
    }
    // One challenge, then each call's request once, with the nonce's uses
    // in order: nothing went out on a connection that had ended.
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 4u);
    for (size_t i = 1; i < requests.size(); ++i) {
      std::vector<transport::AuthChallenge> parsed;
      transport::ParseChallenges(requests[i].Header("authorization"), &parsed);
      ASSERT_FALSE(parsed.empty());
      EXPECT_EQ(parsed[0].params["nc"], "0000000" + std::to_string(i));
    }
  }
}

TEST_F(DirectExchange, ARequestWithoutCredentialsGoesAgainWhenItsConnectionEndsUnderIt) {
  for (Road road : kRoads) {
    SCOPED_TRACE(Name(road));
    RoadEnvironment env(road);
    // The second request, on the kept-alive connection, is read and not
    // answered.
    ScriptedServer server([](const ScriptedRequest&, size_t index) {
      if (index == 1) return ScriptedReply{"", true};
      return Ok();
    });
    ASSERT_EQ(Call(server.Url().c_str(), nullptr, nullptr, Bytes("one")).result, kSuccess);
    const CallResult r = Call(server.Url().c_str(), nullptr, nullptr, Bytes("two"));
    ASSERT_EQ(r.result, kSuccess) << r.networkError;
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].raw, requests[2].raw);
    EXPECT_EQ(requests[1].connection, 1u);
    EXPECT_EQ(requests[2].connection, 2u);
  }
}

// A server that sends more than one response's bytes, whether by mistake
// or as someone in the path splitting a response: what follows the response
// is never taken for the answer to the next request. The connection it came
// on is not used again.
TEST_F(DirectExchange, BytesAfterAResponseAreNeverTakenForTheNextOne) {
  const std::string forged = ScriptedServer::Http(200, ScriptedServer::ResponseEnvelope(0, Base64("forged"))).bytes;
  for (Road road : kRoads) {
    SCOPED_TRACE(Name(road));
    RoadEnvironment env(road);
    ScriptedServer server([&](const ScriptedRequest&, size_t index) {
      ScriptedReply reply = ScriptedServer::Http(200, ScriptedServer::ResponseEnvelope(0, Base64("ok" + std::to_string(index))));
      if (index == 0) reply.bytes += forged;
      return reply;
    });
    for (size_t call = 0; call < 2; ++call) {
      const CallResult r = Call(server.Url().c_str(), nullptr, nullptr, Bytes("req"));
      ASSERT_EQ(r.result, kSuccess) << "call " << call << ": " << r.networkError;
      EXPECT_EQ(Text(r.response), "ok" + std::to_string(call)) << "call " << call;
    }
    EXPECT_EQ(server.Connections(), 2u);
  }
}

}  // namespace
}  // namespace kivo::testing
