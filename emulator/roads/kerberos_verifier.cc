// GSS-API acceptor for Negotiate tokens: strict base64, one
// gss_accept_sec_context with a credential from the configured keytab, then
// the check of the principal the ticket names.
#include "roads/kerberos_verifier.h"

#include <cstdint>
#include <vector>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <openssl/evp.h>

#include "transport/negotiate.h"

namespace kivo::roads {

namespace {

// SPNEGO, the mechanism that "Negotiate" carries.
gss_OID_desc kSpnegoOid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding, nothing else (no white space, no line
// breaks): a token is one header value.
bool DecodeBase64(const std::string& text, std::vector<uint8_t>* out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  out->clear();
  out->reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int v = 0;
      if (c == '=' && last && j >= 4 - padding) {
        v = 0;
      } else {
        v = Base64Value(c);
        if (v < 0) return false;
      }
      group = group << 6 | static_cast<uint32_t>(v);
    }
    out->push_back(static_cast<uint8_t>(group >> 16));
    if (!last || padding < 2) out->push_back(static_cast<uint8_t>(group >> 8));
    if (!last || padding < 1) out->push_back(static_cast<uint8_t>(group));
  }
  return true;
}

std::string EncodeBase64(const void* data, size_t size) {
  std::vector<unsigned char> encoded(4 * ((size + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(encoded.data(), static_cast<const unsigned char*>(data), static_cast<int>(size));
  return n > 0 ? std::string(reinterpret_cast<char*>(encoded.data()), static_cast<size_t>(n)) : std::string();
}

std::string Failure(const char* what, OM_uint32 major, OM_uint32 minor) {
  std::string text = std::string(what) + ": " + transport::GssStatusText(major, GSS_C_GSS_CODE);
  if (minor != 0) text += " (" + transport::GssStatusText(minor, GSS_C_MECH_CODE) + ")";
  return text;
}

// Owners of the GSS-API handles one call makes.
struct Name {
  gss_name_t handle = GSS_C_NO_NAME;
  ~Name() {
    OM_uint32 minor = 0;
    if (handle != GSS_C_NO_NAME) gss_release_name(&minor, &handle);
  }
  std::string Display() const {
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    if (handle == GSS_C_NO_NAME || GSS_ERROR(gss_display_name(&minor, handle, &text, nullptr))) return "";
    std::string s(static_cast<const char*>(text.value), text.length);
    gss_release_buffer(&minor, &text);
    return s;
  }
};

struct Credential {
  gss_cred_id_t handle = GSS_C_NO_CREDENTIAL;
  ~Credential() {
    OM_uint32 minor = 0;
    if (handle != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &handle);
  }
};

struct Context {
  gss_ctx_id_t handle = GSS_C_NO_CONTEXT;
  ~Context() {
    OM_uint32 minor = 0;
    if (handle != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &handle, GSS_C_NO_BUFFER);
  }
};

struct Buffer {
  gss_buffer_desc desc = GSS_C_EMPTY_BUFFER;
  ~Buffer() {
    OM_uint32 minor = 0;
    gss_release_buffer(&minor, &desc);
  }
};

// The acceptor credential for SPNEGO from the configured keytab (or the
// default one). No name: every key of the keytab may open the ticket, and
// the principal is checked afterwards, so that a refusal can say which
// principal the client asked for.
bool AcquireAcceptor(const std::string& keytab, Credential* credential, std::string* why) {
  gss_key_value_element_desc element{"keytab", keytab.c_str()};
  gss_key_value_set_desc store{1, &element};
  gss_OID_set_desc mechs{1, &kSpnegoOid};
  OM_uint32 minor = 0;
  const OM_uint32 major = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT,
                                                keytab.empty() ? GSS_C_NO_CRED_STORE : &store, &credential->handle,
                                                nullptr, nullptr);
  if (GSS_ERROR(major)) {
    *why = Failure("no acceptor credential", major, minor);
    return false;
  }
  return true;
}

// The realm of a displayed principal starts at its last unescaped '@'.
size_t RealmStart(const std::string& principal) {
  for (size_t i = principal.size(); i-- > 0;) {
    if (principal[i] != '@') continue;
    size_t backslashes = 0;
    for (size_t j = i; j-- > 0 && principal[j] == '\\';) ++backslashes;
    if (backslashes % 2 == 0) return i;
  }
  return std::string::npos;
}

}  // namespace

bool ServicePrincipalMatches(const std::string& pattern, const std::string& principal) {
  if (pattern.empty()) return false;
  std::string name = principal;
  if (RealmStart(pattern) == std::string::npos) {
    const size_t at = RealmStart(name);
    if (at != std::string::npos) name.erase(at);
  }
  const size_t star = pattern.find('*');
  if (star == std::string::npos) return name == pattern;
  const std::string before = pattern.substr(0, star);
  const std::string after = pattern.substr(star + 1);
  if (name.size() <= before.size() + after.size()) return false;
  if (name.compare(0, before.size(), before) != 0) return false;
  if (name.compare(name.size() - after.size(), after.size(), after) != 0) return false;
  // The host stands for one name component: no separator inside it.
  const std::string host = name.substr(before.size(), name.size() - before.size() - after.size());
  return host.find_first_of("/:@\\") == std::string::npos;
}

NegotiateOutcome AcceptNegotiateToken(const KerberosAcceptorOptions& options, const std::string& token) {
  NegotiateOutcome outcome;
  if (options.servicePrincipal.empty()) {
    outcome.reason = "no service principal configured";
    return outcome;
  }
  std::vector<uint8_t> bytes;
  if (token.size() > (kMaxNegotiateTokenBytes + 2) / 3 * 4) {
    outcome.reason = "token too large";
    return outcome;
  }
  if (!DecodeBase64(token, &bytes) || bytes.empty()) {
    outcome.reason = "token is not base64";
    return outcome;
  }

  Credential credential;
  if (!AcquireAcceptor(options.keytab, &credential, &outcome.reason)) return outcome;

  Context context;
  Name client;
  Buffer reply;
  gss_buffer_desc input{bytes.size(), bytes.data()};
  OM_uint32 minor = 0;
  const OM_uint32 major =
      gss_accept_sec_context(&minor, &context.handle, credential.handle, &input, GSS_C_NO_CHANNEL_BINDINGS,
                             &client.handle, nullptr, &reply.desc, nullptr, nullptr, nullptr);
  if (GSS_ERROR(major)) {
    outcome.reason = Failure("token refused", major, minor);
    return outcome;
  }
  if (major & GSS_S_CONTINUE_NEEDED) {
    // The road cannot carry a second round on to the same context.
    outcome.reason = "token needs a further round";
    return outcome;
  }

  Name target;
  OM_uint32 inquireMinor = 0;
  const OM_uint32 inquired = gss_inquire_context(&inquireMinor, context.handle, nullptr, &target.handle, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
  if (GSS_ERROR(inquired)) {
    outcome.reason = Failure("no service principal in the ticket", inquired, inquireMinor);
    return outcome;
  }
  outcome.servicePrincipal = target.Display();
  if (!ServicePrincipalMatches(options.servicePrincipal, outcome.servicePrincipal)) {
    outcome.reason = "ticket for " + outcome.servicePrincipal + ", not " + options.servicePrincipal;
    return outcome;
  }
  outcome.clientPrincipal = client.Display();
  if (reply.desc.length > 0) outcome.replyToken = EncodeBase64(reply.desc.value, reply.desc.length);
  outcome.accepted = true;
  return outcome;
}

}  // namespace kivo::roads
