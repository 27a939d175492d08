#include "transport/soap_response.h"

#include <cstdint>
#include <cstring>

#include "transport/soap_message_tables.h"

namespace kivo::transport {

namespace {

namespace generated = KivoSoapClient;
using Response = generated::storage1__ExecuteStorageOperationResponse;

// The runtime's character values that are not characters (its private
// definitions): a start tag, an end tag, and the quote below which a value
// carries a character from an entity reference in its low 31 bits.
constexpr soap_wchar kStartTag = -2;
constexpr soap_wchar kEndTag = -3;
constexpr soap_wchar kApostrophe = -6;
constexpr soap_wchar kEntityBit = 0x7FFFFFFF;
// What the runtime counts as white space between base64 characters.
constexpr bool IsBlank(soap_wchar c) { return c + 1 > 0 && c <= 32; }

constexpr uint8_t kNoDigit = 0xFF;

// The base64 digit of each byte (kNoDigit for the others), from the
// runtime's own table so that both accept the same alphabet, and the bytes
// the runtime's soap_get hands back unchanged whether or not it is inside a
// CDATA section: all but the markup characters and ']'.
struct ByteClasses {
  uint8_t digit[256];
  bool plain[256];
};

ByteClasses MakeByteClasses() {
  ByteClasses classes{};
  for (int b = 0; b < 256; ++b) {
    const int index = b - '+';
    const int value = (index >= 0 && index <= 79) ? soap_base64i[index] : 64;
    classes.digit[b] = value < 64 ? static_cast<uint8_t>(value) : kNoDigit;
    classes.plain[b] = b != '<' && b != '>' && b != '"' && b != '\'' && b != '&' && b != ']';
  }
  return classes;
}

const ByteClasses& Classes() {
  static const ByteClasses classes = MakeByteClasses();
  return classes;
}

// The next character as soap_get returns it: a plain byte already in the
// buffer is taken from there, everything else (markup, an end of buffer, a
// character put back) goes through soap_get itself.
inline soap_wchar NextChar(struct soap* soap, const ByteClasses& classes) {
  if (soap->ahead == 0 && soap->bufidx < soap->buflen) {
    const auto b = static_cast<unsigned char>(soap->buf[soap->bufidx]);
    if (classes.plain[b]) {
      ++soap->bufidx;
      return b;
    }
  }
  return soap_get(soap);
}

// Decodes up to quads groups of four base64 digits from in into out (three
// bytes each) and returns how many it decoded: it stops before the first
// group that is not four digits.
size_t DecodeDigitQuads(const unsigned char* in, size_t quads, char* out, const ByteClasses& classes) {
  size_t done = 0;
  for (; done < quads; ++done, in += 4, out += 3) {
    const uint32_t a = classes.digit[in[0]], b = classes.digit[in[1]], c = classes.digit[in[2]],
                   d = classes.digit[in[3]];
    if ((a | b | c | d) >= 64) break;
    const uint32_t m = (a << 18) | (b << 12) | (c << 6) | d;
    out[0] = static_cast<char>((m >> 16) & 0xFF);
    out[1] = static_cast<char>((m >> 8) & 0xFF);
    out[2] = static_cast<char>(m & 0xFF);
  }
  return done;
}

// The Response element, as the generated soap_in_xsd__base64Binary reads it.
generated::xsd__base64Binary* ReadBase64Element(struct soap* soap, const char* tag, generated::xsd__base64Binary* a,
                                                const char* type) {
  if (soap_element_begin_in(soap, tag, 1, nullptr)) return nullptr;
  if (*soap->type && soap_match_tag(soap, soap->type, type) && soap_match_tag(soap, soap->type, ":base64Binary") &&
      soap_match_tag(soap, soap->type, ":base64")) {
    soap->error = SOAP_TYPE;
    return nullptr;
  }
  a = static_cast<generated::xsd__base64Binary*>(soap_id_enter(soap, soap->id, a,
                                                               SOAP_TYPE_KivoSoapClient_xsd__base64Binary,
                                                               sizeof(generated::xsd__base64Binary), nullptr,
                                                               nullptr, nullptr, nullptr));
  if (a == nullptr) return nullptr;
  generated::soap_default_xsd__base64Binary(soap, a);
  if (soap->body && *soap->href != '#') {
    a->__ptr = ReadBase64Content(soap, &a->__size);
    if ((a->__ptr == nullptr && soap->error) || soap_element_end_in(soap, tag)) return nullptr;
  } else {
    a = static_cast<generated::xsd__base64Binary*>(soap_id_forward(
        soap, soap->href, a, 0, SOAP_TYPE_KivoSoapClient_xsd__base64Binary,
        SOAP_TYPE_KivoSoapClient_xsd__base64Binary, sizeof(generated::xsd__base64Binary), 0,
        generated::KivoSoapClient_finsert, generated::KivoSoapClient_fbase));
    if (soap->body && soap_element_end_in(soap, tag)) return nullptr;
  }
  return a;
}

// The response element, as the generated
// soap_in_storage1__ExecuteStorageOperationResponse reads it.
Response* ReadResponseElement(struct soap* soap, const char* tag, Response* a) {
  size_t statusLeft = 1;
  size_t responseLeft = 1;
  if (soap_element_begin_in(soap, tag, 0, nullptr)) return nullptr;
  a = static_cast<Response*>(soap_id_enter(soap, soap->id, a,
                                           SOAP_TYPE_KivoSoapClient_storage1__ExecuteStorageOperationResponse,
                                           sizeof(Response), nullptr, nullptr, nullptr, nullptr));
  if (a == nullptr) return nullptr;
  generated::soap_default_storage1__ExecuteStorageOperationResponse(soap, a);
  if (soap->body && *soap->href != '#') {
    for (;;) {
      soap->error = SOAP_TAG_MISMATCH;
      if (statusLeft && soap->error == SOAP_TAG_MISMATCH) {
        if (generated::soap_in_storage1__PT_USCORESTATUS(soap, "storage1:Status", &a->Status,
                                                          "storage1:PT_STATUS")) {
          statusLeft--;
          continue;
        }
      }
      if (responseLeft && soap->error == SOAP_TAG_MISMATCH) {
        if (ReadBase64Element(soap, "storage1:Response", &a->Response, "xsd:base64Binary")) {
          responseLeft--;
          continue;
        }
      }
      soap_check_result(soap, "storage1:Status");
      if (soap->error == SOAP_TAG_MISMATCH) soap->error = generated::soap_ignore_element(soap);
      if (soap->error == SOAP_NO_TAG) break;
      if (soap->error) return nullptr;
    }
    if (soap_element_end_in(soap, tag)) return nullptr;
  } else {
    a = static_cast<Response*>(soap_id_forward(
        soap, soap->href, a, 0, SOAP_TYPE_KivoSoapClient_storage1__ExecuteStorageOperationResponse,
        SOAP_TYPE_KivoSoapClient_storage1__ExecuteStorageOperationResponse, sizeof(Response), 0,
        generated::KivoSoapClient_finsert, nullptr));
    if (soap->body && soap_element_end_in(soap, tag)) return nullptr;
  }
  return a;
}

}  // namespace

unsigned char* ReadBase64Content(struct soap* soap, int* size) {
  // The runtime keeps a DOM of what it reads in that mode; the client never
  // asks for it, but such a context gets the runtime's reader.
  if ((soap->mode & SOAP_XML_DOM) && soap->dom) return soap_getbase64(soap, size, 0);
  const ByteClasses& classes = Classes();
  // The runtime's steps: the bytes collect in its look-aside buffer, grown
  // the same way, with the same length checks after each growth and the same
  // copy into the context's memory at the end.
  soap->labidx = 0;
  for (;;) {
    if (soap_append_lab(soap, nullptr, 2)) return nullptr;
    char* s = soap->labbuf + soap->labidx;
    const size_t k = soap->lablen - soap->labidx;
    soap->labidx = 3 * (soap->lablen / 3);
    if (k <= 2) continue;
    for (size_t i = 0; i < k - 2; i += 3) {
      // Whole groups of digits already in the buffer, as many as this
      // round has room for, in one go; the rest one character at a time.
      if (soap->ahead == 0 && soap->bufidx < soap->buflen) {
        const size_t room = (k - i) / 3;
        const size_t held = (soap->buflen - soap->bufidx) / 4;
        const size_t done = DecodeDigitQuads(reinterpret_cast<const unsigned char*>(soap->buf + soap->bufidx),
                                             room < held ? room : held, s, classes);
        soap->bufidx += 4 * done;
        s += 3 * done;
        i += 3 * done;
        if (i >= k - 2) break;
      }
      unsigned long m = 0;
      int j = 0;
      do {
        soap_wchar c = NextChar(soap, classes);
        if (c < kApostrophe) c &= kEntityBit;
        if (c == '=' || c < 0) {
          unsigned char* p = nullptr;
          if (j == 2) {
            *s++ = static_cast<char>((m >> 4) & 0xFF);
            i++;
          } else if (j == 3) {
            *s++ = static_cast<char>((m >> 10) & 0xFF);
            *s++ = static_cast<char>((m >> 2) & 0xFF);
            i += 2;
          }
          const size_t l = soap->lablen + i - k;
          if (size != nullptr) *size = static_cast<int>(l);
          if (soap->maxlength > 0 && l > static_cast<size_t>(soap->maxlength)) {
            soap->error = SOAP_LENGTH;
          } else {
            p = static_cast<unsigned char*>(soap_malloc(soap, l));
            if (p != nullptr && l != 0) std::memcpy(p, soap->labbuf, l);
          }
          if (c >= 0) {
            while (static_cast<int>(c = soap_get(soap)) != EOF && c != kStartTag && c != kEndTag) continue;
          }
          soap->ahead = c;  // soap_unget
          return p;
        }
        c -= '+';
        if (c >= 0 && c <= 79) {
          const int b = soap_base64i[c];
          if (b >= 64) {
            soap->error = SOAP_TYPE;
            return nullptr;
          }
          m = (m << 6) + static_cast<unsigned long>(b);
          j++;
        } else if (!IsBlank(c + '+')) {
          soap->error = SOAP_TYPE;
          return nullptr;
        }
      } while (j < 4);
      *s++ = static_cast<char>((m >> 16) & 0xFF);
      *s++ = static_cast<char>((m >> 8) & 0xFF);
      *s++ = static_cast<char>(m & 0xFF);
    }
    if (soap->maxlength > 0 && soap->lablen > static_cast<size_t>(soap->maxlength)) {
      soap->error = SOAP_LENGTH;
      return nullptr;
    }
  }
}

int ReceiveStorageResponse(struct soap* soap, Response* response, int firstByte) {
  if (response == nullptr) return soap_closesock(soap);
  generated::soap_default_storage1__ExecuteStorageOperationResponse(soap, response);
  if (BeginReceive(soap, firstByte) || soap_envelope_begin_in(soap) || soap_recv_header(soap) ||
      soap_body_begin_in(soap)) {
    return soap_closesock(soap);
  }
  if (ReadResponseElement(soap, "storage1:ExecuteStorageOperationResponse", response) != nullptr) {
    (void)generated::soap_getindependent(soap);
  }
  if (soap->error) return soap_recv_fault(soap, 0);
  if (soap_body_end_in(soap) || soap_envelope_end_in(soap) || EndReceive(soap)) return soap_closesock(soap);
  return soap_closesock(soap);
}

}  // namespace kivo::transport
