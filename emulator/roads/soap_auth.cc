// HTTP authentication of the SOAP roads. The digest plug-in shipped with
// gSOAP reads a request's Digest answer and the digest of its body (qop
// auth-int); the nonces and the check of the answer are ours, because the
// plug-in keeps its nonces in one list that every request walks under one
// process-wide lock. Our hooks also record the scheme of each Authorization
// header, refuse a request before its body is parsed when its credentials
// do not satisfy the configured offer (a client's empty probe request must
// get its 401, not a SOAP fault about a missing envelope), and write the
// challenge headers of the offer.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "httpda.h"

#include "platform/buffer.h"
#include "platform/hash.h"
#include "roads/auth_schemes.h"
#include "roads/digest_nonces.h"
#include "roads/soap_internal.h"

namespace kivo::roads {

namespace {

// The header hooks that ours wrap: the digest plug-in's (which wrap the
// runtime's) and the runtime's own header writer, for challenges the
// plug-in does not write. Every road and every connection share the same
// functions, so one chain serves all of them.
struct HookChain {
  int (*parse)(struct soap*) = nullptr;
  int (*parseHeader)(struct soap*, const char*, const char*) = nullptr;
  int (*postHeader)(struct soap*, const char*, const char*) = nullptr;
  int (*basePostHeader)(struct soap*, const char*, const char*) = nullptr;
};
HookChain g_chain;
std::once_flag g_chainOnce;

bool EndsWith(const char* s, const char* suffix) {
  if (s == nullptr) return false;
  size_t n = std::strlen(s);
  size_t m = std::strlen(suffix);
  return n >= m && std::memcmp(s + n - m, suffix, m) == 0;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

bool IsServedPath(const char* path) {
  return path != nullptr && (std::strcmp(path, kServicePath) == 0 || EndsWith(path, ".asmx"));
}

// The password of a Basic header serves the authorization decision alone.
// Left in the runtime's fields it makes the Digest plug-in treat the answer
// as an authenticated outgoing message and start a digest of it over the
// request's own qop auth-int digest, which is then lost (a leak per
// request a client can repeat at will).
void ForgetBasicPassword(struct soap* soap) {
  if (soap->passwd == nullptr) return;
  platform::SecureZero(const_cast<char*>(soap->passwd), std::strlen(soap->passwd));
  soap->passwd = nullptr;
}

// Hash of the pieces laid end to end into out (platform::kMaxHashSize bytes).
bool Hash(platform::HashAlgorithm algorithm, std::initializer_list<std::pair<const void*, size_t>> pieces,
          unsigned char* out) {
  platform::Hash hash(algorithm);
  for (const auto& piece : pieces) hash.Update(piece.first, piece.second);
  return hash.Final(out);
}

std::string Hex(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::pair<const void*, size_t> Text(const char* s) { return {s, std::strlen(s)}; }
std::pair<const void*, size_t> Text(const std::string& s) { return {s.data(), s.size()}; }
const std::pair<const void*, size_t> kColon{":", 1};

// Checks a Digest answer to a POST as the plug-in's own check does, in its
// order: a qop is required; the nonce count is taken (used up) before the
// answer is checked; the algorithm the client names is SHA-256 when it
// starts so, MD5 otherwise, "-sess" over the binary first hash; auth-int
// covers the hex digest of the body the plug-in read.
bool DigestAnswerHolds(struct soap* soap, const struct http_da_data& data, const std::string& password) {
  if (data.qop == nullptr || data.nonce == nullptr || data.opaque == nullptr || data.cnonce == nullptr ||
      data.ncount == nullptr)
    return false;
  if (!ServerDigestNonces().Accept(soap->authrealm, data.nonce, data.opaque, data.ncount)) return false;
  const bool sha256 = data.alg != nullptr && soap_tag_cmp(data.alg, "SHA-256*") == 0;
  const platform::HashAlgorithm md = sha256 ? platform::HashAlgorithm::kSha256 : platform::HashAlgorithm::kMd5;
  const size_t size = platform::HashSize(md);
  unsigned char ha1[platform::kMaxHashSize];
  unsigned char ha2[platform::kMaxHashSize];
  unsigned char answer[platform::kMaxHashSize];
  bool ok = Hash(md, {Text(soap->userid), kColon, Text(soap->authrealm), kColon, Text(password)}, ha1);
  if (ok && data.alg != nullptr && soap_tag_cmp(data.alg, "*-sess") == 0)
    ok = Hash(md, {{ha1, size}, kColon, Text(data.nonce), kColon, Text(data.cnonce)}, ha1);
  const std::string path = soap->path;  // an array of the runtime's, never null
  if (ok && soap_tag_cmp(data.qop, "auth-int") == 0) {
    const std::string body = Hex(reinterpret_cast<const unsigned char*>(data.digest), size);
    ok = Hash(md, {Text("POST"), kColon, Text(path), kColon, Text(body)}, ha2);
  } else if (ok) {
    ok = Hash(md, {Text("POST"), kColon, Text(path)}, ha2);
  }
  const std::string ha1Hex = ok ? Hex(ha1, size) : std::string();
  const std::string ha2Hex = ok ? Hex(ha2, size) : std::string();
  platform::SecureZero(ha1, sizeof ha1);
  if (ok && *data.qop != '\0') {
    ok = Hash(md,
              {Text(ha1Hex), kColon, Text(data.nonce), kColon, Text(data.ncount), kColon, Text(data.cnonce), kColon,
               Text(data.qop), kColon, Text(ha2Hex)},
              answer);
  } else if (ok) {
    ok = Hash(md, {Text(ha1Hex), kColon, Text(data.nonce), kColon, Text(ha2Hex)}, answer);
  }
  platform::SecureZero(const_cast<char*>(ha1Hex.data()), ha1Hex.size());
  return ok && std::memcmp(answer, data.response, size) == 0;
}

int ParseHeaderHook(struct soap* soap, const char* key, const char* value) {
  SoapConnection* connection = ConnectionOf(soap);
  if (connection != nullptr && key != nullptr && value != nullptr && soap_tag_cmp(key, "Authorization") == 0) {
    std::string text(value);
    size_t space = text.find(' ');
    connection->authScheme = text.substr(0, space);
    // Only a Negotiate token is kept; Basic credentials stay in the
    // runtime's own fields and nowhere else.
    if (space != std::string::npos && soap_tag_cmp(connection->authScheme.c_str(), "Negotiate") == 0) {
      size_t start = text.find_first_not_of(' ', space);
      connection->negotiateToken = start == std::string::npos ? "" : text.substr(start);
    }
  }
  return g_chain.parseHeader(soap, key, value);
}

int ParseHook(struct soap* soap) {
  SoapConnection* connection = ConnectionOf(soap);
  if (connection == nullptr) return g_chain.parse(soap);
  connection->started = std::chrono::steady_clock::now();
  connection->authScheme.clear();
  connection->negotiateToken.clear();
  connection->negotiateReply.clear();
  connection->authDeferred = false;
  connection->reportPending = false;
  soap->fform = nullptr;
  // Credentials of an earlier request on this connection must not carry
  // over to one that brings none.
  soap->userid = nullptr;
  soap->passwd = nullptr;
  soap->authrealm = nullptr;
  // A request that asked for qop auth-int and whose body was never read to
  // its end (refused, cut short, malformed) left the plug-in's body digest
  // running; the plug-in starts the next one over it without releasing it,
  // so a client could make the connection leak one digest per request.
  if (auto* digest = static_cast<struct http_da_data*>(soap_lookup_plugin(soap, http_da_id));
      digest != nullptr && digest->smd_data.ctx != nullptr) {
    soap_smd_cleanup(soap, &digest->smd_data);
  }
  int error = g_chain.parse(soap);
  if (error != SOAP_OK) {
    // A header the runtime refuses with an HTTP status (a first line that
    // reads as an error response, say) makes it read the body into memory
    // of the announced length, allocated at once: one longer than the road
    // takes ends the connection instead, or any client could make the
    // emulator reserve any amount of memory.
    if (soap->recv_maxlength != 0 && soap->length > soap->recv_maxlength) {
      ForgetBasicPassword(soap);
      soap->length = 0;
      soap->keep_alive = 0;
      return soap->error = SOAP_LENGTH;
    }
    return error;
  }
  if (!IsServedPath(soap->path)) {
    ForgetBasicPassword(soap);
    return RefuseAfterHeader(soap, connection, 404, "unknown path", RoadFields(soap, *connection, 404));
  }
  const AuthDecision decision = CheckAuthorization(soap, connection, false);
  ForgetBasicPassword(soap);
  switch (decision) {
    case AuthDecision::kAccept:
      break;
    case AuthDecision::kDefer:
      connection->authDeferred = true;
      break;
    case AuthDecision::kRefuse:
      return RefuseAfterHeader(soap, connection, 401, "authorization required", RoadFields(soap, *connection, 401));
  }
  return SOAP_OK;
}

int PostHeaderHook(struct soap* soap, const char* key, const char* value) {
  SoapConnection* connection = ConnectionOf(soap);
  if (connection == nullptr || key == nullptr || std::strcmp(key, "WWW-Authenticate") != 0)
    return g_chain.postHeader(soap, key, value);
  // The runtime asks for one challenge (Basic); write the configured offer
  // instead, one header per scheme, strongest first.
  const SoapRoadConfig& config = connection->road->config;
  uint32_t offer = config.authSchemes;
  std::string realm = "realm=\"" + config.realm + "\"";
  int error = SOAP_OK;
  if (offer & kAuthNegotiate) error = g_chain.basePostHeader(soap, key, "Negotiate");
  if (error == SOAP_OK && (offer & kAuthNtlm)) error = g_chain.basePostHeader(soap, key, "NTLM");
  if (error == SOAP_OK && (offer & kAuthDigest)) {
    std::string nonce, opaque;
    if (!ServerDigestNonces().Issue(config.realm, &nonce, &opaque)) return soap->error = SOAP_EOM;
    // The plug-in's challenge, word for word, with a nonce of ours.
    const std::string challenge = "Digest algorithm=MD5, realm=\"" + config.realm +
                                  "\", qop=\"auth,auth-int\", nonce=\"" + nonce + "\", opaque=\"" + opaque + "\"";
    error = g_chain.basePostHeader(soap, key, challenge.c_str());
  }
  if (error == SOAP_OK && (offer & kAuthBasic)) error = g_chain.basePostHeader(soap, key, ("Basic " + realm).c_str());
  return error;
}

}  // namespace

bool InstallHttpHooks(struct soap* master) {
  auto* base = master->fposthdr;
  // The server challenges with MD5 alone, which every Digest client knows.
  if (soap_register_plugin_arg(master, http_da, http_da_md5()) != SOAP_OK) return false;
  std::call_once(g_chainOnce, [&]() {
    g_chain.parse = master->fparse;
    g_chain.parseHeader = master->fparsehdr;
    g_chain.postHeader = master->fposthdr;
    g_chain.basePostHeader = base;
  });
  master->fparse = ParseHook;
  master->fparsehdr = ParseHeaderHook;
  master->fposthdr = PostHeaderHook;
  return true;
}

AuthDecision CheckAuthorization(struct soap* soap, SoapConnection* connection, bool bodyRead) {
  const SoapRoadConfig& config = connection->road->config;
  uint32_t offer = config.authSchemes;
  if (offer == kAuthNone) return AuthDecision::kAccept;
  std::string scheme = Lower(connection->authScheme);

  if (scheme == "basic") {
    // Basic carries the password in the clear; only the .asmx endpoints
    // take it.
    if ((offer & kAuthBasic) == 0 || !EndsWith(soap->path, ".asmx")) return AuthDecision::kRefuse;
    if (soap->userid == nullptr || soap->passwd == nullptr) return AuthDecision::kRefuse;
    bool userOk = ConstantTimeEquals(soap->userid, config.user);
    bool passwordOk = ConstantTimeEquals(soap->passwd, config.password);
    // The client's password has served its purpose: wipe it. Leaving it in
    // the runtime's fields would also make the Digest plug-in treat the
    // answer as an authenticated outgoing request and start (and leak) a
    // digest of it.
    platform::SecureZero(const_cast<char*>(soap->passwd), std::strlen(soap->passwd));
    soap->passwd = nullptr;
    return userOk && passwordOk ? AuthDecision::kAccept : AuthDecision::kRefuse;
  }

  if (scheme == "digest") {
    if ((offer & kAuthDigest) == 0) return AuthDecision::kRefuse;
    if (soap->authrealm == nullptr || soap->userid == nullptr || soap->passwd != nullptr ||
        config.realm != soap->authrealm)
      return AuthDecision::kRefuse;
    auto* data = static_cast<struct http_da_data*>(soap_lookup_plugin(soap, http_da_id));
    if (data == nullptr) return AuthDecision::kRefuse;
    if (!bodyRead && data->qop != nullptr && soap_tag_cmp(data->qop, "auth-int") == 0) return AuthDecision::kDefer;
    bool userOk = ConstantTimeEquals(soap->userid, config.user);
    bool digestOk = DigestAnswerHolds(soap, *data, config.password);
    return userOk && digestOk ? AuthDecision::kAccept : AuthDecision::kRefuse;
  }

  if (scheme == "negotiate") {
    if ((offer & kAuthNegotiate) == 0 || !config.negotiate) return AuthDecision::kRefuse;
    return config.negotiate(connection->negotiateToken, &connection->negotiateReply) ? AuthDecision::kAccept
                                                                                     : AuthDecision::kRefuse;
  }

  // No header, or a scheme we never accept (NTLM among them).
  return AuthDecision::kRefuse;
}

}  // namespace kivo::roads
