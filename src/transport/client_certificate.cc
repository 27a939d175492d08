#include "transport/client_certificate.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "platform/buffer.h"
#include "platform/regular_file.h"

namespace kivo::transport {

void ClientCredential::Reset() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
  cert_ = nullptr;
  key_ = nullptr;
}

void ClientCredential::Adopt(X509* cert, EVP_PKEY* key) {
  Reset();
  cert_ = cert;
  key_ = key;
}

void ClientCredential::Share(X509** cert, EVP_PKEY** key) const {
  X509_up_ref(cert_);
  EVP_PKEY_up_ref(key_);
  *cert = cert_;
  *key = key_;
}

namespace {

// Files larger than this are not certificates of ours.
constexpr size_t kMaxPemFile = 256 * 1024;

// The file's text holds the private key: wiped when the load is over.
struct PemText {
  std::string text;
  ~PemText() { platform::WipeString(&text); }
};

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

bool LoadCredentialFile(const std::string& path, ClientCredential* out) {
  // Read as a regular file only, without waiting at the open: a FIFO or a
  // device planted in the store would otherwise hold the TLS handshake that
  // asked for a certificate for ever.
  PemText pem;
  if (platform::ReadRegularFile(path, kMaxPemFile, &pem.text) != platform::FileReadStatus::kRead ||
      pem.text.empty()) {
    return false;
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.text.data(), static_cast<int>(pem.text.size())));
  if (!bio) return false;
  // An empty callback keeps OpenSSL from prompting on the terminal for an
  // encrypted key: such a key simply does not load.
  auto noPassword = [](char*, int, int, void*) -> int { return 0; };
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr);
  if (cert == nullptr) return false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr);
  if (key == nullptr || X509_check_private_key(cert, key) != 1) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return false;
  }
  out->Adopt(cert, key);
  return true;
}

std::string CertificateStoreDirectory() {
  const char* store = std::getenv("KIVOLIB_CERT_STORE");
  if (store != nullptr && *store != '\0') return store;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config != '\0') return std::string(config) + "/kivolib/certs";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.config/kivolib/certs";
  return {};
}

std::string SimpleDisplayName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  if (subject == nullptr) return {};
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (index < 0) continue;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) continue;
    std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return name;
  }
  return {};
}

bool HasRequiredUsages(X509* cert, bool localTarget) {
  auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  if (usages == nullptr) return false;
  const char* access = localTarget ? kLocalAccessUsage : kRemoteAccessUsage;
  bool clientAuth = false;
  bool accessUsage = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
    char oid[128];
    const int n = OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(usages, i), 1);
    if (n <= 0 || n >= static_cast<int>(sizeof oid)) continue;
    if (std::strcmp(oid, kClientAuthUsage) == 0) clientAuth = true;
    if (std::strcmp(oid, access) == 0) accessUsage = true;
  }
  EXTENDED_KEY_USAGE_free(usages);
  return clientAuth && accessUsage;
}

bool FindClientCertificate(bool localTarget, const char* name, ClientCredential* out) {
  const std::string directory = CertificateStoreDirectory();
  if (directory.empty()) return false;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> files;
  while (dirent* entry = readdir(dir)) {
    const size_t n = std::strlen(entry->d_name);
    if (n > 4 && std::strcmp(entry->d_name + n - 4, ".pem") == 0) files.emplace_back(entry->d_name);
  }
  closedir(dir);
  std::sort(files.begin(), files.end());  // byte order of the names
  for (const std::string& file : files) {
    ClientCredential candidate;
    if (!LoadCredentialFile(directory + "/" + file, &candidate)) continue;
    if (!HasRequiredUsages(candidate.cert(), localTarget)) continue;
    if (name != nullptr && SimpleDisplayName(candidate.cert()) != name) continue;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    candidate.Share(&cert, &key);
    out->Adopt(cert, key);
    return true;
  }
  return false;
}

}  // namespace kivo::transport
