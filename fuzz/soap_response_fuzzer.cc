// Fuzz target: the remote road's response path, from the HTTP response to
// the bytes handed to CheckResponse. SoapTransaction posts a real request
// through the thread's SOAP context and the library's HTTP transport
// (libcurl) to a loopback server that answers with the fuzz bytes: as the
// body of a 200 (the envelope gSOAP parses, keeping the connection as a
// device does) or as the whole HTTP response (status line, headers such as
// authentication challenges, and body; the connection is then closed).
//
// Whatever comes back, the call must end with one of its documented
// results, report a network error exactly when it fails, and hand over no
// more bytes than the body could carry. The server also checks the request
// the library posted.
//
// Input: u8 flags (bit 0: the rest is the whole HTTP response), then the
// bytes.
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kivolib.h"
#include "platform/result.h"
#include "support/check.h"
#include "support/fuzz_input.h"
#include "support/library_env.h"
#include "support/loopback_connect.h"
#include "support/loopback_http.h"
#include "support/trace.h"
#include "transport/dispatcher.h"
#include "transport/thread_context.h"

namespace {

using namespace kivo;

constexpr uint8_t kRawResponse = 0x01;

// Any message: the road does not look into it.
const uint8_t kMessage[36] = {1, 0, 0, 0, 6, 0, 0, 3, 24, 0, 0, 0, 1, 3, 0, 0, 2, 0, 0, 0,
                              0x34, 0x12, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 0};

std::string Base64(const uint8_t* bytes, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), bytes, static_cast<int>(n));
  out.resize(static_cast<size_t>(written));
  return out;
}

// A fresh context for the thread: nothing kept from an earlier input (a
// Digest session, an open connection) changes how the next one goes.
void FreshContext() {
  FUZZ_CHECK(KIVOLIB_InitializeCOMinThread() == KIVOLIB_STATUS_SUCCESS, "thread preparation");
}

void CheckPostedRequest(const fuzz::HttpRequest& request) {
  static const std::string kEncoded = Base64(kMessage, sizeof kMessage);
  FUZZ_CHECK(request.head.rfind("POST /StorageService HTTP/1.1\r\n", 0) == 0, "request line of %s",
             request.head.substr(0, 60).c_str());
  FUZZ_CHECK(request.head.find("\"http://kivo.example/platform/client/Storage/2004/01/ExecuteStorageOperation\"") !=
                 std::string::npos,
             "no SOAPAction in the request");
  FUZZ_CHECK(request.body.find(kEncoded) != std::string::npos, "the request body does not carry the message");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartLibrary();
  // Bounded waits: a response that never ends fails the call in seconds.
  transport::SetContextTimeoutForTesting(5);
  FreshContext();
  fuzz::LoopbackHttpServer::Get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const bool raw = (in.U8() & kRawResponse) != 0;
  const base::ByteView rest = in.Rest();
  const std::string bytes(reinterpret_cast<const char*>(rest.data()), rest.size());

  fuzz::LoopbackHttpServer& server = fuzz::LoopbackHttpServer::Get();
  if (raw) {
    server.AnswerRaw(bytes);
    server.CloseConnections();
    FreshContext();
  } else {
    server.AnswerWithBody(bytes);
  }
  const uint64_t before = server.RequestCount();
  transport::TransactionOutcome outcome;
  uint32_t networkError = 0xA5A5A5A5u;
  ResultCode r = fuzz::PostThroughSoap(server.Url(), kMessage, sizeof kMessage, &outcome, &networkError);
  // Nothing arrived: either the library did not post, or the machine had no
  // local port (or buffer) for its connection just then. Reaching the server
  // from here waits such a moment out (and names the errno of one that
  // lasts); then the call is made again. A library that does not post fails
  // every time.
  static fuzz::LoopbackTcpClient probe(server.Port(), "the loopback HTTP server");
  for (int again = 0; again < 3 && r == kNetworkFailure && server.RequestCount() == before; ++again) {
    ::close(probe.Connect());
    if (raw) {
      server.CloseConnections();
      FreshContext();
    }
    outcome = transport::TransactionOutcome();
    networkError = 0xA5A5A5A5u;
    r = fuzz::PostThroughSoap(server.Url(), kMessage, sizeof kMessage, &outcome, &networkError);
  }

  FUZZ_TRACE("%s answer of %zu bytes: result %u, network error %u, %u response bytes", raw ? "raw" : "body",
             bytes.size(), r, networkError, outcome.responseLength);
  FUZZ_CHECK(server.RequestCount() > before, "nothing was posted (result %u, error %u)", r, networkError);
  CheckPostedRequest(server.LastRequest());
  switch (r) {
    case kSuccess:
      FUZZ_CHECK(networkError == 0 && outcome.response, "success with error %u", networkError);
      // Base64 carries at most three bytes in four characters.
      FUZZ_CHECK(outcome.responseLength <= bytes.size(), "%u bytes out of a %zu-byte answer", outcome.responseLength,
                 bytes.size());
      break;
    case kNetworkFailure:
      FUZZ_CHECK(networkError != 0, "a network failure without its detail");
      break;
    case kInternalError:
      break;
    default:
      FUZZ_CHECK(false, "result %u", r);
  }
  if (raw) {
    server.CloseConnections();
    FreshContext();
  }
  return 0;
}
