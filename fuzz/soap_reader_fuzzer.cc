// Fuzz target: the client's reader of the ExecuteStorageOperation response
// against the reader soapcpp2 generates from the service description. Both
// read the same body from memory on contexts set up alike (the storage
// namespaces, the HTTP header already consumed, as the library's transport
// leaves it); for any bytes they must end the same way: the same result and
// runtime error, and on success the same Status and Response bytes.
//
// Input: u8 flags (bit 0: a length limit, soap->maxlength, of the next u8
// times 16 bytes), then the body.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "KivoSoapClientH.h"
#include "support/check.h"
#include "support/fuzz_input.h"
#include "transport/soap_response.h"
#include "transport/storage_namespaces.h"

namespace {

using namespace kivo;
using Response = KivoSoapClient::storage1__ExecuteStorageOperationResponse;

constexpr uint8_t kLimitLength = 0x01;

// The body being read, handed to the runtime in pieces of a few bytes at
// a time so that the reader meets the ends of the runtime's buffer.
struct Source {
  const char* bytes = nullptr;
  size_t size = 0;
  size_t offset = 0;
  size_t piece = 0;
};

size_t ReceiveFromSource(struct soap* soap, char* buffer, size_t capacity) {
  auto* source = static_cast<Source*>(soap->user);
  const size_t n = std::min({capacity, source->size - source->offset, source->piece});
  std::memcpy(buffer, source->bytes + source->offset, n);
  source->offset += n;
  return n;
}

int NoHttpHeader(struct soap*) { return SOAP_OK; }

struct Outcome {
  int result = SOAP_OK;
  int error = SOAP_OK;
  unsigned int status = 0;
  bool hasBytes = false;
  std::string bytes;
};

struct ContextDeleter {
  void operator()(struct soap* soap) const {
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
  }
};

template <typename Reader>
Outcome Read(const std::string& body, size_t piece, long maxLength, Reader read) {
  std::unique_ptr<struct soap, ContextDeleter> soap(soap_new());
  FUZZ_CHECK(soap != nullptr, "no context");
  Source source{body.data(), body.size(), 0, piece};
  soap_set_namespaces(soap.get(), transport::kStorageNamespaces);
  soap->user = &source;
  soap->frecv = ReceiveFromSource;
  soap->fparse = NoHttpHeader;
  soap->maxlength = maxLength;
  soap->imode = SOAP_IO_KEEPALIVE;
  soap->mode = SOAP_IO_KEEPALIVE;
  Response response;
  Outcome out;
  out.result = read(soap.get(), &response);
  out.error = soap->error;
  if (out.result == SOAP_OK) {
    out.status = response.Status;
    out.hasBytes = response.Response.__ptr != nullptr;
    if (response.Response.__ptr != nullptr && response.Response.__size > 0) {
      out.bytes.assign(reinterpret_cast<const char*>(response.Response.__ptr),
                       static_cast<size_t>(response.Response.__size));
    } else {
      FUZZ_CHECK(response.Response.__size == 0 || response.Response.__ptr != nullptr, "a size of %d without bytes",
                 response.Response.__size);
    }
  }
  return out;
}

}  // namespace


extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t flags = in.U8();
  const long maxLength = (flags & kLimitLength) != 0 ? 16L * in.U8() : 0L;
  const size_t piece = 1 + (flags >> 1);  // 1 to 128 bytes per receive
  const base::ByteView rest = in.Rest();
  const std::string body(reinterpret_cast<const char*>(rest.data()), rest.size());

  const Outcome generated = Read(body, piece, maxLength, [](struct soap* soap, Response* response) {
    return KivoSoapClient::soap_recv_storage1__ExecuteStorageOperation(soap, response);
  });
  // Told the body's first byte, as the library's transport tells it.
  const int firstByte = body.empty() ? -1 : static_cast<unsigned char>(body[0]);
  const Outcome ours = Read(body, piece, maxLength, [firstByte](struct soap* soap, Response* response) {
    return transport::ReceiveStorageResponse(soap, response, firstByte);
  });
  FUZZ_CHECK(ours.result == generated.result && ours.error == generated.error,
             "result %d error %d, the generated reader's %d and %d", ours.result, ours.error, generated.result,
             generated.error);
  FUZZ_CHECK(ours.status == generated.status, "Status %u, the generated reader's %u", ours.status, generated.status);
  FUZZ_CHECK(ours.hasBytes == generated.hasBytes && ours.bytes == generated.bytes,
             "%zu Response bytes, the generated reader's %zu", ours.bytes.size(), generated.bytes.size());
  return 0;
}
