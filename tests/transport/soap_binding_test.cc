// The SOAP binding on the wire, against a scripted server: what the request
// looks like, and how each shape of response becomes a result.
#include <gtest/gtest.h>

#include "platform/trace.h"
#include "scripted_server.h"
#include "transport/thread_context.h"
#include "transport_fixture.h"

namespace kivo::testing {
namespace {

using SoapBinding = PreparedThread;

TEST_F(SoapBinding, RequestIsAPlainSoap11PostWithTheStorageAction) {
  ScriptedServer server([](const ScriptedRequest&, size_t) {
    return ScriptedServer::Http(200, ScriptedServer::ResponseEnvelope(0, Base64("resp")));
  });
  const std::vector<uint8_t> message = {0x01, 0x00, 0x02, 0xff};
  CallResult r = Call(server.Url().c_str(), nullptr, nullptr, message);
  ASSERT_EQ(r.result, kSuccess) << r.networkError;
  EXPECT_EQ(Text(r.response), "resp");
  EXPECT_EQ(r.networkError, 0u);
  EXPECT_FALSE(r.alternateTarget);

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const ScriptedRequest& q = requests[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/StorageService");
  EXPECT_EQ(q.Header("soapaction"), "\"http://kivo.example/platform/client/Storage/2004/01/ExecuteStorageOperation\"");
  EXPECT_EQ(q.Header("content-type"), "text/xml; charset=utf-8");
  EXPECT_EQ(q.Header("content-length"), std::to_string(q.body.size()));
  EXPECT_EQ(q.Header("authorization"), "");
  EXPECT_EQ(q.body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u) << q.body;
  EXPECT_NE(q.body.find("<storage1:Request>" + Base64(Text(message)) + "</storage1:Request>"), std::string::npos)
      << q.body;
  for (const char* ns : {"xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"",
                         "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\"",
                         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"",
                         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"",
                         "xmlns:storage1=\"http://kivo.example/platform/client/Storage/2004/01\""}) {
    EXPECT_NE(q.body.find(ns), std::string::npos) << ns;
  }
  EXPECT_EQ(q.body.find("SOAP-ENV:Header"), std::string::npos);
  EXPECT_EQ(q.body.find("xsi:type"), std::string::npos);
  EXPECT_EQ(q.body.find("encodingStyle"), std::string::npos);
}

TEST_F(SoapBinding, EmptyRequestTravelsAsEmptyBase64) {
  ScriptedServer server([](const ScriptedRequest&, size_t) {
    return ScriptedServer::Http(200, ScriptedServer::ResponseEnvelope(0, ""));
  });
  CallResult r = Call(server.Url().c_str(), nullptr, nullptr, {});
  ASSERT_EQ(r.result, kSuccess);
  const std::string body = server.Requests().at(0).body;
  EXPECT_TRUE(body.find("<storage1:Request></storage1:Request>") != std::string::npos ||
              body.find("<storage1:Request/>") != std::string::npos)
      << body;
}

TEST_F(SoapBinding, ResponseShapes) {
  const std::string ns = "http://kivo.example/platform/client/Storage/2004/01";
  struct Case {
    const char* name;
    std::string body;
    ResultCode result;
    uint32_t networkError;  // 0xFFFF: any non-zero value
    bool hasResponse;
    std::string response;
  } cases[] = {
      {"soap 1.1", ScriptedServer::ResponseEnvelope(0, Base64("abc")), kSuccess, 0, true, "abc"},
      {"soap 1.2", ScriptedServer::ResponseEnvelope(0, Base64("abc"), true), kSuccess, 0, true, "abc"},
      // Ids and references enter the runtime's id table: each case is
      // followed by others on the same context, which must find it clean.
      {"response by reference",
       ScriptedServer::Envelope("<storage1:ExecuteStorageOperationResponse><storage1:Status>0</storage1:Status>"
                                "<storage1:Response href=\"#r\"/></storage1:ExecuteStorageOperationResponse>"
                                "<x id=\"r\">" +
                                Base64("ref") + "</x>"),
       kSuccess, 0, true, "ref"},
      {"reference to nothing",
       ScriptedServer::Envelope("<storage1:ExecuteStorageOperationResponse><storage1:Status>0</storage1:Status>"
                                "<storage1:Response href=\"#none\"/></storage1:ExecuteStorageOperationResponse>"),
       kNetworkFailure, SOAP_MISSING_ID, false, ""},
      {"ids on the elements",
       ScriptedServer::Envelope("<storage1:ExecuteStorageOperationResponse id=\"a\"><storage1:Status id=\"s\">0"
                                "</storage1:Status><storage1:Response id=\"b\">" +
                                Base64("ids") + "</storage1:Response></storage1:ExecuteStorageOperationResponse>"),
       kSuccess, 0, true, "ids"},
      {"one id twice",
       ScriptedServer::Envelope("<storage1:ExecuteStorageOperationResponse id=\"d\"><storage1:Status>0"
                                "</storage1:Status><storage1:Response id=\"d\">" +
                                Base64("two") + "</storage1:Response></storage1:ExecuteStorageOperationResponse>"),
       kNetworkFailure, SOAP_DUPLICATE_ID, false, ""},
      {"status 1", ScriptedServer::ResponseEnvelope(1, Base64("abc")), kNetworkFailure, 2, false, ""},
      {"empty response", ScriptedServer::ResponseEnvelope(0, ""), kSuccess, 0, true, ""},
      {"no children", ScriptedServer::Envelope("<storage1:ExecuteStorageOperationResponse/>"), kSuccess, 0, true, ""},
      {"other order, unknown child",
       ScriptedServer::Envelope("<storage1:ExecuteStorageOperationResponse><storage1:Extra>x</storage1:Extra>"
                                "<storage1:Response>" +
                                Base64("xyz") +
                                "</storage1:Response><storage1:Status>0</storage1:Status>"
                                "</storage1:ExecuteStorageOperationResponse>"),
       kSuccess, 0, true, "xyz"},
      {"fault",
       ScriptedServer::Envelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>no</faultstring>"
                                "</SOAP-ENV:Fault>"),
       kNetworkFailure, 0xFFFF, false, ""},
      {"malformed xml", "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=", kNetworkFailure, 0xFFFF, false,
       ""},
      {"not base64", ScriptedServer::ResponseEnvelope(0, "%%%%not*base64"), kNetworkFailure, 0xFFFF, false, ""},
      {"text, not xml", "garbage that is no envelope", kNetworkFailure, 0xFFFF, false, ""},
      {"empty body", "", kNetworkFailure, 0xFFFF, false, ""},
      {"status not a number", ScriptedServer::ResponseEnvelope(0, "").replace(
                                  ScriptedServer::ResponseEnvelope(0, "").find(">0<") + 1, 1, "x"),
       kNetworkFailure, 0xFFFF, false, ""},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const ScriptedRequest&, size_t) { return ScriptedServer::Http(200, c.body); });
    transport::LibraryLastNetworkError.store(12345);
    CallResult r = Call(server.Url().c_str(), nullptr, nullptr, Bytes("req"));
    EXPECT_EQ(r.result, c.result) << c.name;
    if (c.networkError == 0xFFFF) {
      EXPECT_NE(r.networkError, 0u) << c.name;
    } else {
      EXPECT_EQ(r.networkError, c.networkError) << c.name;
    }
    EXPECT_EQ(transport::LibraryLastNetworkError.load(), r.networkError) << c.name;
    EXPECT_EQ(r.hasResponse, c.hasResponse) << c.name;
    EXPECT_EQ(Text(r.response), c.response) << c.name;
  }
}

TEST_F(SoapBinding, AsmxEndpointMarksTheAlternateTarget) {
  ScriptedServer server([](const ScriptedRequest&, size_t) {
    return ScriptedServer::Http(200, ScriptedServer::ResponseEnvelope(0, ""));
  });
  EXPECT_TRUE(Call(server.Url("/Storage.asmx").c_str(), nullptr, nullptr, Bytes("r")).alternateTarget);
  EXPECT_FALSE(Call(server.Url("/a.asmx/Storage").c_str(), nullptr, nullptr, Bytes("r")).alternateTarget);
}

TEST_F(SoapBinding, EveryExchangeReachesTheTraceHook) {
  // A storage reply: header, version, sequence, status 5 at offset 20.
  std::string reply(24, '\0');
  reply[20] = 5;
  int calls = 0;
  ScriptedServer server([&](const ScriptedRequest&, size_t) {
    return ++calls == 1 ? ScriptedServer::Http(200, ScriptedServer::ResponseEnvelope(0, Base64(reply)))
                        : ScriptedServer::Http(403, "");
  });
  static std::vector<KIVOLIB_TraceRecord> records;
  records.clear();
  platform::SetTraceHook([](const KIVOLIB_TraceRecord* r, void*) { records.push_back(*r); }, nullptr);
  std::vector<uint8_t> request(28, 0);
  request[4] = 0x2a;
  Call(server.Url().c_str(), nullptr, nullptr, request);
  Call(server.Url().c_str(), nullptr, nullptr, request);
  platform::SetTraceHook(nullptr, nullptr);
  Call(server.Url().c_str(), nullptr, nullptr, request);  // not traced
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].commandCode, 0x2au);
  EXPECT_EQ(records[0].requestSize, 28u);
  EXPECT_EQ(records[0].responseSize, 24u);
  EXPECT_EQ(records[0].deviceStatus, 5u);
  EXPECT_EQ(records[0].result, kSuccess);
  EXPECT_STREQ(records[0].road, "http");
  EXPECT_EQ(records[1].result, kNetworkFailure);
  EXPECT_EQ(records[1].networkError, 23u);
  EXPECT_EQ(records[1].responseSize, 0u);
}

TEST_F(SoapBinding, UrlsTheTransportCannotOpen) {
  struct Case {
    std::string url;
    uint32_t networkError;
  } cases[] = {
      {"ftp://127.0.0.1:21/StorageService", 0x10000 + 1},  // a scheme libcurl knows, not the road's
      {"foo://127.0.0.1:1/StorageService", 0x10000 + 3},  // a scheme libcurl does not know
      {"http://127.0.0.1:99999/StorageService", 0x10000 + 3},
      {"http://", 0xFFFFFFFF},  // no host: the runtime does not even open
      {"http://127.0.0.1:1/" + std::string(300, 'p'), 0x10000 + 3},
      {"http://" + std::string(300, 'h') + ":1/StorageService", 0x10000 + 3},
  };
  for (const Case& c : cases) {
    CallResult r = Call(c.url.c_str(), nullptr, nullptr, Bytes("r"));
    EXPECT_EQ(r.result, kNetworkFailure) << c.url;
    EXPECT_EQ(r.networkError, c.networkError) << c.url;
  }
}

}  // namespace
}  // namespace kivo::testing
