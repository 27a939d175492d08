// The request the client writes into the runtime's store once goes out byte
// for byte as the runtime's two-pass writing (count the envelope, announce
// the count, write it again) sends it: the same head, the same announced
// length, the same body, for requests that fit the runtime's output buffer
// and for one that fills it more than once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KivoSoapClientH.h"
#include "scripted_server.h"
#include "transport/http_transport.h"
#include "transport/storage_namespaces.h"
#include "transport/thread_context.h"
#include "transport_fixture.h"

namespace kivo::testing {
namespace {

using SoapRequestBytes = PreparedThread;

// The runtime's own two-pass writing on the thread's context, with the
// transport the library installs: what the client sent before it stored the
// envelope once.
int PostCounted(const std::string& url, const std::vector<uint8_t>& message) {
  struct soap* soap = nullptr;
  if (transport::FindThreadContext(&soap) != kSuccess) return -1;
  soap_set_namespaces(soap, transport::kStorageNamespaces);
  transport::SetTransportTarget(soap, url.c_str());
  soap->mode = SOAP_IO_KEEPALIVE;
  soap->omode = SOAP_IO_KEEPALIVE;
  KivoSoapClient::xsd__base64Binary bytes;
  bytes.__ptr = message.empty() ? nullptr : const_cast<uint8_t*>(message.data());
  bytes.__size = static_cast<int>(message.size());
  KivoSoapClient::storage1__ExecuteStorageOperationResponse response;
  const int error = KivoSoapClient::soap_call_storage1__ExecuteStorageOperation(soap, url.c_str(), nullptr, bytes,
                                                                                 &response);
  soap_destroy(soap);
  soap_end(soap);
  return error;
}

TEST_F(SoapRequestBytes, StoredOnceMatchesCountedTwice) {
  ScriptedServer server([](const ScriptedRequest&, size_t) {
    return ScriptedServer::Http(200, ScriptedServer::ResponseEnvelope(0, Base64("ok")));
  });
  const struct {
    const char* name;
    size_t size;
  } kRequests[] = {
      {"empty", 0}, {"one byte", 1}, {"a header", 28}, {"a 4 KiB write", 4096 + 36}, {"past the buffer", 70000},
  };
  for (const auto& c : kRequests) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> message(c.size);
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 31 + 7);
    const size_t before = server.Requests().size();
    ASSERT_EQ(PostCounted(server.Url(), message), SOAP_OK);
    ASSERT_EQ(Call(server.Url().c_str(), nullptr, nullptr, message).result, kSuccess);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    const ScriptedRequest& counted = requests[before];
    const ScriptedRequest& stored = requests[before + 1];
    EXPECT_EQ(stored.raw, counted.raw);
    EXPECT_EQ(stored.Header("content-length"), std::to_string(stored.body.size()));
    EXPECT_EQ(stored.connection, counted.connection);  // and the connection stays open between them
  }
}

}  // namespace
}  // namespace kivo::testing
