// X.509 material made on the fly for TLS tests: a test CA, server
// certificates for the loopback names (and broken variants), and client
// certificates with chosen extended key usages and subjects, written as the
// PEM files the library's certificate store holds (one certificate followed
// by its unencrypted key per file). Keys are P-256, which is quick to make.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kivo::test {

// Extended key usages that decide which client certificate is offered.
constexpr char kOidClientAuth[] = "1.3.6.1.5.5.7.3.2";
constexpr char kOidServerAuth[] = "1.3.6.1.5.5.7.3.1";
constexpr char kOidLocalAccess[] = "2.25.205211038250557891426020030600196571028";
constexpr char kOidRemoteAccess[] = "2.25.143471266614369929300921790767476919504";

struct CertificateFields {
  // Subject; empty parts are left out.
  std::string commonName;
  std::string organizationalUnit;
  std::string organization;
  std::string email;
  std::vector<std::string> extendedKeyUsages;  // dotted OIDs; empty: no extension
  std::vector<std::string> dnsNames;           // subjectAltName entries
  std::vector<std::string> ipAddresses;
  long validFromDays = -1;  // relative to now
  long validToDays = 365;
};

struct IssuedCertificate {
  std::string certificatePem;
  std::string keyPem;
  // Certificate then key in one file, the certificate store's layout.
  bool WriteCombined(const std::string& path) const;
  bool WriteCertificate(const std::string& path) const;
  bool WriteKey(const std::string& path) const;
};

class TestCa {
 public:
  // A self-signed CA with the given common name; aborts on an OpenSSL
  // failure (a test cannot go on without it).
  explicit TestCa(const std::string& commonName = "Kivo Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& CertificatePem() const { return certificatePem_; }
  bool WriteCertificate(const std::string& path) const;

  // A leaf certificate signed by this CA.
  IssuedCertificate Issue(const CertificateFields& fields) const;

  struct Keys;

 private:
  std::unique_ptr<Keys> keys_;
  std::string certificatePem_;
};

enum class ServerVariant {
  kValid,      // 127.0.0.1 and localhost, valid now
  kExpired,    // right names, expired yesterday
  kWrongName,  // valid, but for another host only
};
IssuedCertificate MakeServerCertificate(const TestCa& ca, ServerVariant variant = ServerVariant::kValid);

// A client certificate with the given usages and subject common name.
IssuedCertificate MakeClientCertificate(const TestCa& ca, const std::string& commonName,
                                        const std::vector<std::string>& usages);

}  // namespace kivo::test
