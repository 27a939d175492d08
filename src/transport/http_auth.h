// HTTP authentication as the transport answers it: the challenges of a 401
// response, the scheme preference, and the Authorization values for Digest
// and Basic. The transport composes these itself rather than handing the
// password to libcurl, which would keep copies of it in connections that
// outlive the transaction.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/result.h"
#include "transport/secret_text.h"

namespace kivo::transport {

// Scheme bits, in the values the rest of the transport uses for "offered".
constexpr uint32_t kAuthBasic = 0x01;
constexpr uint32_t kAuthNtlm = 0x02;
constexpr uint32_t kAuthPassport = 0x04;
constexpr uint32_t kAuthDigest = 0x08;
constexpr uint32_t kAuthNegotiate = 0x10;

struct AuthChallenge {
  std::string scheme;                         // as sent
  std::map<std::string, std::string> params;  // names lower-cased, values unquoted
  std::string token68;                        // e.g. a Negotiate token
};

// Appends the challenges of one WWW-Authenticate value (one header line may
// carry several, comma-separated). Malformed input yields fewer challenges,
// never an error. At most kMaxChallenges are kept in all.
constexpr size_t kMaxChallenges = 32;
void ParseChallenges(const std::string& value, std::vector<AuthChallenge>* out);

// ASCII case-insensitive equality of two NUL-terminated strings.
bool EqualsNoCase(const char* a, const char* b);

// The bit of a scheme name (case-insensitive), 0 for an unknown scheme.
uint32_t SchemeBit(const std::string& scheme);

// The first of Negotiate, NTLM, Passport, Digest, Basic offered; 0 for none.
uint32_t PreferredAuthScheme(uint32_t offered);

// What a Digest answer needs from its challenge, kept by the transport so that
// later requests to the same server answer without a new 401.
struct DigestSession {
  std::string realm;
  std::string nonce;
  std::string opaque;
  std::string algorithm;  // "MD5", "MD5-sess", "SHA-256" or "SHA-256-sess"
  bool qopAuth = false;   // the server offered qop "auth"
  uint32_t nonceCount = 0;
};

// Takes the Digest challenge's values. kSuccess, or kInvalidParameter when
// the challenge asks for something the transport cannot answer (an unknown
// algorithm, only qop auth-int, no nonce); *session is then untouched.
ResultCode StartDigestSession(const AuthChallenge& challenge, DigestSession* session);

// The Authorization value for one request; counts the nonce use. user and
// password are NUL-terminated. The client nonce is random unless given.
// kSuccess; kInvalidParameter for a null user or password or a session of
// an unknown algorithm; kInternalError when randomness or hashing fails.
ResultCode DigestAuthorization(DigestSession* session, const char* user, const char* password, const char* method,
                         const std::string& uri, std::string* value, const std::string& cnonce = std::string());

// "Basic " and base64 of user ":" password, in wiped storage, NUL-terminated.
// kSuccess; kInvalidParameter for a null user or password; kInternalError
// when the encoding fails.
ResultCode BasicAuthorization(const char* user, const char* password, SecretText* value);

}  // namespace kivo::transport
