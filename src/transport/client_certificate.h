// Client certificates: a certificate with its private key, loaded from a PEM
// file (the caller's own, or one from the user's certificate store
// directory), and the rules by which the store is searched.
//
// The store is the directory named by KIVOLIB_CERT_STORE, else
// $XDG_CONFIG_HOME/kivolib/certs, else $HOME/.config/kivolib/certs. Each
// "*.pem" file holds one certificate followed by its unencrypted key; files
// are searched in byte order of their names. Only regular files are read
// (a FIFO, device or directory of that name is passed over unopened for
// reading), so nothing planted in the store can stall a handshake. A certificate qualifies only when
// its extended key usage lists client authentication and the access usage of
// the target (local access when the target URL names this machine, remote
// access otherwise).
#pragma once

#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kivo::transport {

constexpr char kClientAuthUsage[] = "1.3.6.1.5.5.7.3.2";
constexpr char kLocalAccessUsage[] = "2.25.205211038250557891426020030600196571028";
constexpr char kRemoteAccessUsage[] = "2.25.143471266614369929300921790767476919504";

// Owns one reference to a certificate and one to its key.
class ClientCredential {
 public:
  ClientCredential() = default;
  ~ClientCredential() { Reset(); }
  ClientCredential(const ClientCredential&) = delete;
  ClientCredential& operator=(const ClientCredential&) = delete;

  bool Present() const { return cert_ != nullptr; }
  void Reset();
  // Takes ownership of both (both non-null).
  void Adopt(X509* cert, EVP_PKEY* key);
  // New references for OpenSSL, which takes ownership of what a client
  // certificate callback hands it.
  void Share(X509** cert, EVP_PKEY** key) const;
  X509* cert() const { return cert_; }

 private:
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

// Loads the certificate and the key that matches it; false when the path is
// not a regular file of at most 256 KiB, or holds no matching pair.
bool LoadCredentialFile(const std::string& path, ClientCredential* out);

// The certificate store directory; empty when no rule names one.
std::string CertificateStoreDirectory();

// The first common name of the subject; without one the first organisational
// unit, organisation or e-mail address; empty when there is none.
std::string SimpleDisplayName(X509* cert);

// Whether the extended key usage lists client authentication and the access
// usage for the kind of target.
bool HasRequiredUsages(X509* cert, bool localTarget);

// Searches the store: the first qualifying certificate, or with a name the
// first qualifying one whose simple display name equals it byte for byte.
bool FindClientCertificate(bool localTarget, const char* name, ClientCredential* out);

}  // namespace kivo::transport
