// The SOAP text of the baselines.
#include "soap_envelope.h"

#include <openssl/evp.h>

namespace kivo::bench {

const char kSoapActionHeader[] =
    "SOAPAction: \"http://kivo.example/platform/client/Storage/2004/01/ExecuteStorageOperation\"";

std::string SoapEnvelope(const Bytes& request) {
  std::string b64(4 * ((request.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&b64[0]), request.data(),
                                static_cast<int>(request.size()));
  b64.resize(static_cast<size_t>(n));
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:storage1=\"http://kivo.example/platform/client/Storage/2004/01\"><SOAP-ENV:Body>"
         "<storage1:ExecuteStorageOperation><storage1:Request>" +
         b64 + "</storage1:Request></storage1:ExecuteStorageOperation></SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";
}

bool DecodeSoapResponse(const std::string& reply, Bytes* out) {
  static const char kOpen[] = ":Response>";
  const size_t open = reply.find(kOpen);
  if (open == std::string::npos) return false;
  const size_t start = open + sizeof kOpen - 1;
  const size_t close = reply.find('<', start);
  if (close == std::string::npos) return false;
  const size_t length = close - start;
  out->resize(3 * (length / 4) + 3);
  const int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(reply.data() + start),
                                static_cast<int>(length));
  if (n < 0) return false;
  size_t size = static_cast<size_t>(n);
  for (size_t i = close; i > start && reply[i - 1] == '='; --i) --size;  // DecodeBlock counts the padding
  out->resize(size);
  return true;
}

}  // namespace kivo::bench
