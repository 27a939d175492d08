#include "transport/http_auth.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "platform/buffer.h"
#include "platform/hash.h"
#include "platform/random_pool.h"

namespace kivo::transport {

namespace {

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken68Char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("-._~+/", c) != nullptr;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}


// Reads over the value one item at a time, an item ending at a comma outside
// a quoted string.
class ChallengeReader {
 public:
  explicit ChallengeReader(const std::string& s) : s_(s) {}

  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  void SkipSeparators() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == ',')) ++i_;
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
  size_t Position() const { return i_; }
  void Rewind(size_t position) { i_ = position; }
  void Advance() { ++i_; }

  std::string Token() {
    const size_t start = i_;
    while (i_ < s_.size() && IsTokenChar(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }

  // A token or a quoted string (backslash escapes undone).
  std::string Value() {
    if (Peek() != '"') return Token();
    ++i_;
    std::string v;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
      v.push_back(s_[i_++]);
    }
    if (i_ < s_.size()) ++i_;  // closing quote
    return v;
  }

  // Skips to the next top-level comma (after something unreadable).
  void SkipItem() {
    bool quoted = false;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') quoted = !quoted;
      if (c == '\\' && quoted) ++i_;
      else if (c == ',' && !quoted) return;
      ++i_;
    }
  }

 private:
  const std::string& s_;
  size_t i_ = 0;
};

// At an item start: is it "name = value" (a parameter of the current
// challenge) rather than the start of a new challenge?
bool AtParameter(ChallengeReader& r) {
  const size_t start = r.Position();
  const std::string name = r.Token();
  r.SkipSpace();
  bool parameter = false;
  if (!name.empty() && r.Peek() == '=') {
    r.Advance();
    r.SkipSpace();
    // "abc=" or "abc==" followed by nothing is a token68, not a parameter.
    parameter = !(r.AtEnd() || r.Peek() == ',' || r.Peek() == '=');
  }
  r.Rewind(start);
  return parameter;
}

bool ReadParameter(ChallengeReader& r, AuthChallenge* challenge) {
  const std::string name = Lower(r.Token());
  r.SkipSpace();
  if (name.empty() || r.Peek() != '=') return false;
  r.Advance();
  r.SkipSpace();
  const std::string value = r.Value();
  if (challenge->params.size() < 64) challenge->params.emplace(name, value);
  return true;
}

}  // namespace

void ParseChallenges(const std::string& value, std::vector<AuthChallenge>* out) {
  ChallengeReader r(value);
  for (;;) {
    r.SkipSeparators();
    if (r.AtEnd() || out->size() >= kMaxChallenges) return;
    const std::string scheme = r.Token();
    if (scheme.empty()) {
      r.SkipItem();
      continue;
    }
    AuthChallenge challenge;
    challenge.scheme = scheme;
    r.SkipSpace();
    if (!r.AtEnd() && r.Peek() != ',') {
      if (AtParameter(r)) {
        if (!ReadParameter(r, &challenge)) r.SkipItem();
      } else {
        const size_t start = r.Position();
        while (!r.AtEnd() && IsToken68Char(r.Peek())) r.Advance();
        while (!r.AtEnd() && r.Peek() == '=') r.Advance();
        challenge.token68 = value.substr(start, r.Position() - start);
        r.SkipItem();
      }
    }
    // Further parameters of this challenge.
    for (;;) {
      const size_t before = r.Position();
      r.SkipSeparators();
      if (r.AtEnd()) break;
      if (!AtParameter(r)) {
        r.Rewind(before);
        break;
      }
      if (!ReadParameter(r, &challenge)) r.SkipItem();
    }
    out->push_back(std::move(challenge));
  }
}

bool EqualsNoCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  }
  return *a == *b;
}

uint32_t SchemeBit(const std::string& scheme) {
  const char* s = scheme.c_str();
  if (EqualsNoCase(s, "Basic")) return kAuthBasic;
  if (EqualsNoCase(s, "NTLM")) return kAuthNtlm;
  if (EqualsNoCase(s, "Passport1.4")) return kAuthPassport;
  if (EqualsNoCase(s, "Digest")) return kAuthDigest;
  if (EqualsNoCase(s, "Negotiate")) return kAuthNegotiate;
  return 0;
}

uint32_t PreferredAuthScheme(uint32_t offered) {
  for (uint32_t bit : {kAuthNegotiate, kAuthNtlm, kAuthPassport, kAuthDigest, kAuthBasic}) {
    if ((offered & bit) != 0) return bit;
  }
  return 0;
}

namespace {

// The hash of a challenge's algorithm, and in *sess whether it is a -sess
// variant; false for an algorithm this side cannot answer.
bool DigestHash(const std::string& algorithm, bool* sess, platform::HashAlgorithm* hash) {
  const std::string a = Lower(algorithm);
  *sess = a.size() > 5 && a.compare(a.size() - 5, 5, "-sess") == 0;
  const std::string base = *sess ? a.substr(0, a.size() - 5) : a;
  if (base == "md5") {
    *hash = platform::HashAlgorithm::kMd5;
    return true;
  }
  if (base == "sha-256") {
    *hash = platform::HashAlgorithm::kSha256;
    return true;
  }
  return false;
}

// Lower-case hex of the hash of the pieces, fed one by one so that no
// concatenation holding the password is ever made.
class Hasher {
 public:
  explicit Hasher(platform::HashAlgorithm algorithm) : hash_(algorithm) {}
  Hasher& Add(const char* s, size_t n) {
    hash_.Update(s, n);
    return *this;
  }
  Hasher& Add(const char* s) { return Add(s, std::strlen(s)); }
  Hasher& Add(const std::string& s) { return Add(s.data(), s.size()); }
  Hasher& Colon() { return Add(":", 1); }
  // The hash in lower-case hex, NUL-terminated, into out (room for
  // 2 * kMaxHashSize + 1); its length in *n.
  bool Hex(char* out, size_t* n) {
    uint8_t md[platform::kMaxHashSize];
    const size_t size = hash_.size();
    if (!hash_.Final(md)) return false;
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < size; ++i) {
      out[2 * i] = kHex[md[i] >> 4];
      out[2 * i + 1] = kHex[md[i] & 15];
    }
    out[2 * size] = '\0';
    *n = 2 * size;
    platform::SecureZero(md, sizeof md);
    return true;
  }

 private:
  platform::Hash hash_;
};

// Appends s as a quoted string.
void AppendQuoted(std::string* out, const char* s, size_t n) {
  out->push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] != '"' && s[i] != '\\') continue;
    out->append(s + start, i - start).push_back('\\');
    start = i;
  }
  out->append(s + start, n - start).push_back('"');
}

void AppendQuoted(std::string* out, const std::string& s) { AppendQuoted(out, s.data(), s.size()); }

}  // namespace

ResultCode StartDigestSession(const AuthChallenge& challenge, DigestSession* session) {
  DigestSession s;
  auto get = [&](const char* name) {
    auto it = challenge.params.find(name);
    return it == challenge.params.end() ? std::string() : it->second;
  };
  s.realm = get("realm");
  s.nonce = get("nonce");
  s.opaque = get("opaque");
  s.algorithm = get("algorithm");
  if (s.algorithm.empty()) s.algorithm = "MD5";
  bool sess = false;
  platform::HashAlgorithm hash{};
  if (s.nonce.empty() || !DigestHash(s.algorithm, &sess, &hash)) return kInvalidParameter;
  const auto qop = challenge.params.find("qop");
  if (qop != challenge.params.end()) {
    // A list such as "auth,auth-int"; only "auth" is answered.
    std::string list = Lower(qop->second);
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(',', start);
      if (end == std::string::npos) end = list.size();
      std::string item = list.substr(start, end - start);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.erase(item.begin());
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
      if (item == "auth") s.qopAuth = true;
      start = end + 1;
    }
    if (!s.qopAuth) return kInvalidParameter;
  } else if (sess) {
    return kInvalidParameter;  // the -sess variants need a client nonce, so qop
  }
  *session = std::move(s);
  return kSuccess;
}

ResultCode DigestAuthorization(DigestSession* session, const char* user, const char* password, const char* method,
                         const std::string& uri, std::string* value, const std::string& givenCnonce) {
  bool sess = false;
  platform::HashAlgorithm md{};
  if (!DigestHash(session->algorithm, &sess, &md) || user == nullptr || password == nullptr) return kInvalidParameter;
  constexpr size_t kHexSize = 2 * platform::kMaxHashSize + 1;
  static const char kHex[] = "0123456789abcdef";
  char cnonceText[kHexSize];
  const char* cnonce = givenCnonce.c_str();
  size_t cnonceLength = givenCnonce.size();
  if (givenCnonce.empty()) {
    unsigned char random[12];
    if (!platform::RandomBytes(random, sizeof random)) return kInternalError;
    for (size_t i = 0; i < sizeof random; ++i) {
      cnonceText[2 * i] = kHex[random[i] >> 4];
      cnonceText[2 * i + 1] = kHex[random[i] & 15];
    }
    cnonceLength = 2 * sizeof random;
    cnonceText[cnonceLength] = '\0';
    cnonce = cnonceText;
  }
  char nc[9];
  const uint32_t count = ++session->nonceCount;
  for (int i = 0; i < 8; ++i) nc[i] = kHex[(count >> (28 - 4 * i)) & 15];
  nc[8] = '\0';

  // HA1 stands in for the password: it lives on the stack and is wiped.
  char ha1[kHexSize];
  char ha2[kHexSize];
  char response[kHexSize];
  size_t ha1Length = 0;
  size_t ha2Length = 0;
  size_t responseLength = 0;
  bool ok = Hasher(md).Add(user).Colon().Add(session->realm).Colon().Add(password).Hex(ha1, &ha1Length);
  if (ok && sess) {
    char inner[kHexSize];
    std::memcpy(inner, ha1, sizeof inner);
    ok = Hasher(md).Add(inner, ha1Length).Colon().Add(session->nonce).Colon().Add(cnonce, cnonceLength).Hex(ha1, &ha1Length);
    platform::SecureZero(inner, sizeof inner);
  }
  ok = ok && Hasher(md).Add(method).Colon().Add(uri).Hex(ha2, &ha2Length);
  if (ok) {
    Hasher h(md);
    h.Add(ha1, ha1Length).Colon().Add(session->nonce).Colon();
    if (session->qopAuth) h.Add(nc, 8).Colon().Add(cnonce, cnonceLength).Colon().Add("auth", 4).Colon();
    ok = h.Add(ha2, ha2Length).Hex(response, &responseLength);
  }
  platform::SecureZero(ha1, sizeof ha1);
  if (!ok) return kInternalError;

  std::string& v = *value;
  v.clear();
  v.reserve(160 + std::strlen(user) + session->realm.size() + session->nonce.size() + uri.size() +
            session->opaque.size());
  v.append("Digest username=");
  AppendQuoted(&v, user, std::strlen(user));
  v.append(", realm=");
  AppendQuoted(&v, session->realm);
  v.append(", nonce=");
  AppendQuoted(&v, session->nonce);
  v.append(", uri=");
  AppendQuoted(&v, uri);
  v.append(", algorithm=").append(session->algorithm).append(", response=");
  AppendQuoted(&v, response, responseLength);
  if (!session->opaque.empty()) {
    v.append(", opaque=");
    AppendQuoted(&v, session->opaque);
  }
  if (session->qopAuth) {
    v.append(", qop=auth, nc=").append(nc, 8).append(", cnonce=");
    AppendQuoted(&v, cnonce, cnonceLength);
  }
  return kSuccess;
}

ResultCode BasicAuthorization(const char* user, const char* password, SecretText* value) {
  if (user == nullptr || password == nullptr) return kInvalidParameter;
  SecretText plain;
  Append(&plain, user, std::strlen(user));
  plain.push_back(':');
  Append(&plain, password, std::strlen(password));
  const size_t prefix = 6;  // "Basic "
  value->assign(prefix + 4 * ((plain.size() + 2) / 3) + 1, '\0');
  std::memcpy(value->data(), "Basic ", prefix);
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(value->data() + prefix),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  if (n < 0) return kInternalError;
  value->resize(prefix + static_cast<size_t>(n) + 1);  // keeps the NUL
  (*value)[prefix + static_cast<size_t>(n)] = '\0';
  return kSuccess;
}

}  // namespace kivo::transport
