// The HTTP authentication schemes the emulator's SOAP roads offer in a 401
// challenge and accept in an Authorization header. Which ones are offered is
// a setting, because the client's scheme choice (and its refusals) can only
// be exercised against servers that offer each combination.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kivo::roads {

// Bits of an offer; several may be set. An empty offer means no
// authentication is required at all.
enum AuthScheme : uint32_t {
  kAuthBasic = 0x01,      // accepted only on paths ending in ".asmx"
  kAuthNtlm = 0x02,       // offered only: no NTLM answer is ever accepted
  kAuthDigest = 0x08,     // RFC 7616 Digest (MD5, qop auth/auth-int)
  kAuthNegotiate = 0x10,  // accepted only through a NegotiateVerifier
};

constexpr uint32_t kAuthNone = 0;
constexpr uint32_t kAuthDefault = kAuthDigest;

// Parses an offer: "digest", "basic", "ntlm", "ntlm-only", "negotiate",
// "none", or several names joined by '+' or ',' ("digest+basic"). False on
// an unknown or empty name.
bool ParseAuthSchemes(const std::string& text, uint32_t* schemes);

// The offer written back in the parse syntax ("digest+basic", "none").
std::string FormatAuthSchemes(uint32_t schemes);

// Checks a Negotiate token (the base64 text after "Negotiate "); true
// accepts the request. *replyToken, when set non-empty, is sent back in the
// response's WWW-Authenticate header. Without a verifier every Negotiate
// answer is refused, so "negotiate" then behaves like an offer the client
// cannot satisfy.
using NegotiateVerifier = std::function<bool(const std::string& token, std::string* replyToken)>;

// Compares two secrets in time that depends only on their lengths, so that
// a client cannot find a password byte by byte from the answer times.
bool ConstantTimeEquals(const std::string& a, const std::string& b);

}  // namespace kivo::roads
