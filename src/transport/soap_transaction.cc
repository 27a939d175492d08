#include "transport/soap_transaction.h"

#include <climits>
#include <cstring>
#include <string>

#include "KivoSoapClientH.h"
#include "base/utf8.h"
#include "platform/buffer.h"
#include "transport/http_transport.h"
#include "transport/network_error.h"
#include "transport/soap_message_tables.h"
#include "transport/soap_request.h"
#include "transport/soap_response.h"
#include "transport/storage_namespaces.h"
#include "transport/thread_context.h"

namespace kivo::transport {

namespace {

// Credentials are converted into buffers of this size that live for one call.
constexpr size_t kCredentialBuffer = 100;

// The runtime's data of one call, released however the call ends: objects
// first, then the exchange's temporary data (the Response bytes with it).
class ExchangeScope {
 public:
  explicit ExchangeScope(struct soap* soap) : soap_(soap) {}
  ~ExchangeScope() {
    soap_destroy(soap_);
    EndExchange(soap_);
  }
  ExchangeScope(const ExchangeScope&) = delete;
  ExchangeScope& operator=(const ExchangeScope&) = delete;

 private:
  struct soap* soap_;
};

// The two credential buffers, wiped when the call is over.
struct CredentialBuffers {
  char user[kCredentialBuffer] = {};
  char password[kCredentialBuffer] = {};
  ~CredentialBuffers() {
    platform::SecureZero(user, sizeof user);
    platform::SecureZero(password, sizeof password);
  }
};

// Keeps the transport's view of a failed transaction for the calling thread.
void RecordFailure(struct soap* soap, uint32_t networkError) {
  ExchangeDetail detail;
  GetTransportDetail(soap, &detail);
  detail.networkError = networkError;
  RecordFailedExchange(detail);
}

}  // namespace

void NarrowCredential(const char16_t* text, char* out, size_t capacity) {
  if (capacity == 0) return;
  size_t n = 0;
  out[0] = '\0';
  if (text == nullptr) return;
  const size_t count = std::char_traits<char16_t>::length(text);
  size_t i = 0;
  while (i < count) {
    uint32_t c = 0;
    if (!base::NextUtf16(text, count, &i, &c)) c = 0xFFFD;  // an unpaired surrogate
    uint8_t bytes[base::kMaxUtf8Sequence];
    const size_t length = base::EncodeCodePoint(c, bytes);
    if (n + length + 1 > capacity) break;
    for (size_t k = 0; k < length; ++k) out[n++] = static_cast<char>(bytes[k]);
  }
  out[n] = '\0';
}

ResultCode SoapTransaction(const TransactionRequest& request, TransactionOutcome* outcome, uint32_t* networkError) {
  outcome->alternateTarget = IsAsmxUrl(request.url);
  struct soap* soap = nullptr;
  const ResultCode found = FindThreadContext(&soap);
  if (found != kSuccess) return found;
  if (request.requestLength > INT_MAX) return kInternalError;

  soap_set_namespaces(soap, kStorageNamespaces);
  if (request.options != nullptr) {
    SetTransportClientCertificate(soap, request.options->clientCertificate);
    SetTransportClientCertificateName(soap, request.options->clientCertificateName);
    SetTransportUseKerberos(soap, request.options->useKerberos);
  }
  SetTransportTarget(soap, request.url);
  LibraryLastNetworkError.store(0);
  *networkError = 0;

  CredentialBuffers credentials;
  NarrowCredential(request.userName, credentials.user, sizeof credentials.user);
  NarrowCredential(request.password, credentials.password, sizeof credentials.password);
  soap->userid = credentials.user;
  soap->passwd = credentials.password;
  // Keep-alive, no chunking, no compression; the runtime writes the
  // envelope once into its own store and announces the stored length, rather
  // than writing it a first time only to count it. (The runtime puts the
  // output mode back to the input's after each send.)
  soap->mode = SOAP_IO_KEEPALIVE;
  soap->omode = SOAP_IO_KEEPALIVE | SOAP_IO_STORE;

  ResultCode result = kSuccess;
  {
    ExchangeScope scope(soap);
    KivoSoapClient::xsd__base64Binary bytes;
    bytes.__ptr = request.request != nullptr ? const_cast<uint8_t*>(request.request) : nullptr;
    bytes.__size = request.request != nullptr ? static_cast<int>(request.requestLength) : 0;
    KivoSoapClient::storage1__ExecuteStorageOperationResponse response;
    int error = SendStorageRequest(soap, request.url, bytes);
    if (error == SOAP_OK) error = ReceiveStorageResponse(soap, &response, TransportFirstResponseByte(soap));
    if (error != SOAP_OK) {
      *networkError = static_cast<uint32_t>(soap->error != SOAP_OK ? soap->error : error);
      LibraryLastNetworkError.store(*networkError);
      RecordFailure(soap, *networkError);
      result = kNetworkFailure;
    } else if (response.Status != 0) {
      *networkError = kNetworkStatusNotZero;
      LibraryLastNetworkError.store(kNetworkStatusNotZero);
      RecordFailure(soap, kNetworkStatusNotZero);
      result = kNetworkFailure;
    } else {
      const size_t n = (response.Response.__ptr != nullptr && response.Response.__size > 0)
                           ? static_cast<size_t>(response.Response.__size)
                           : 0;
      outcome->responseLength = static_cast<uint32_t>(n);
      if (n != 0 && soap_unlink(soap, response.Response.__ptr) == SOAP_OK) {
        // The decoded bytes become the response buffer as they are, without
        // a copy: soap_unlink takes one block of the runtime's own out of the
        // exchange's data, so the end of the exchange leaves it alone, and
        // such a block is a plain malloc allocation that starts at __ptr
        // (its bookkeeping follows the bytes), which the caller's free
        // releases. Bytes the runtime did not keep as a block of their own
        // are copied.
        outcome->response.reset(response.Response.__ptr);
      } else {
        outcome->response = platform::AllocateBuffer(n);
        if (!outcome->response) {
          result = kInternalError;
        } else if (n != 0) {
          std::memcpy(outcome->response.get(), response.Response.__ptr, n);
        }
      }
    }
  }
  // The transport took the pointers at the request line; clear them in case
  // the call ended before it got there.
  soap->userid = nullptr;
  soap->passwd = nullptr;
  return result;
}

// Its entry in the road table (road.h).
const Road kHttpRoad = {"http", SoapTransaction};

}  // namespace kivo::transport
