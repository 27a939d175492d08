// Certificate generation for the tests, with OpenSSL's own API.
#include "test_certs.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kivo::test {

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  std::abort();
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) Fail("key generation");
  return key;
}

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string ToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

void AddEntry(X509_NAME* name, const char* field, const std::string& value) {
  if (value.empty()) return;
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                 -1, -1, 0) != 1)
    Fail("subject entry");
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate with subject, key and validity; extensions are added by the
// caller before signing.
X509* NewCertificate(const CertificateFields& fields, EVP_PKEY* key) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof(serial));
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial >> 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), fields.validFromDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert), fields.validToDays * 86400L);
  X509_NAME* name = X509_get_subject_name(cert);
  AddEntry(name, "CN", fields.commonName);
  AddEntry(name, "OU", fields.organizationalUnit);
  AddEntry(name, "O", fields.organization);
  AddEntry(name, "emailAddress", fields.email);
  X509_set_pubkey(cert, key);
  return cert;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string Join(const std::vector<std::string>& parts, const std::string& prefix) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ',';
    out += prefix + p;
  }
  return out;
}

}  // namespace

struct TestCa::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

TestCa::TestCa(const std::string& commonName) : keys_(std::make_unique<Keys>()) {
  keys_->key = NewKey();
  CertificateFields fields;
  fields.commonName = commonName;
  fields.organization = "Kivo Tests";
  fields.validToDays = 3650;
  X509* cert = NewCertificate(fields, keys_->key);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert, cert, NID_subject_key_identifier, "hash");
  if (X509_sign(cert, keys_->key, EVP_sha256()) == 0) Fail("CA signature");
  keys_->cert = cert;
  certificatePem_ = ToPem(cert);
}

TestCa::~TestCa() = default;

bool TestCa::WriteCertificate(const std::string& path) const { return WriteText(path, certificatePem_); }

IssuedCertificate TestCa::Issue(const CertificateFields& fields) const {
  EVP_PKEY* key = NewKey();
  X509* cert = NewCertificate(fields, key);
  X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
  AddExtension(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, keys_->cert, NID_key_usage, "critical,digitalSignature,keyEncipherment,keyAgreement");
  AddExtension(cert, keys_->cert, NID_subject_key_identifier, "hash");
  AddExtension(cert, keys_->cert, NID_authority_key_identifier, "keyid:always");
  if (!fields.extendedKeyUsages.empty())
    AddExtension(cert, keys_->cert, NID_ext_key_usage, Join(fields.extendedKeyUsages, ""));
  std::string names = Join(fields.dnsNames, "DNS:");
  std::string ips = Join(fields.ipAddresses, "IP:");
  if (!ips.empty()) names += (names.empty() ? "" : ",") + ips;
  if (!names.empty()) AddExtension(cert, keys_->cert, NID_subject_alt_name, names);
  if (X509_sign(cert, keys_->key, EVP_sha256()) == 0) Fail("signature");
  IssuedCertificate issued{ToPem(cert), ToPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return issued;
}

bool IssuedCertificate::WriteCombined(const std::string& path) const {
  return WriteText(path, certificatePem + keyPem);
}
bool IssuedCertificate::WriteCertificate(const std::string& path) const { return WriteText(path, certificatePem); }
bool IssuedCertificate::WriteKey(const std::string& path) const { return WriteText(path, keyPem); }

IssuedCertificate MakeServerCertificate(const TestCa& ca, ServerVariant variant) {
  CertificateFields fields;
  fields.extendedKeyUsages = {kOidServerAuth};
  switch (variant) {
    case ServerVariant::kValid:
      fields.commonName = "localhost";
      fields.dnsNames = {"localhost"};
      fields.ipAddresses = {"127.0.0.1"};
      break;
    case ServerVariant::kExpired:
      fields.commonName = "localhost";
      fields.dnsNames = {"localhost"};
      fields.ipAddresses = {"127.0.0.1"};
      fields.validFromDays = -30;
      fields.validToDays = -1;
      break;
    case ServerVariant::kWrongName:
      fields.commonName = "device.invalid";
      fields.dnsNames = {"device.invalid"};
      break;
  }
  return ca.Issue(fields);
}

IssuedCertificate MakeClientCertificate(const TestCa& ca, const std::string& commonName,
                                        const std::vector<std::string>& usages) {
  CertificateFields fields;
  fields.commonName = commonName;
  fields.organization = "Kivo Tests";
  fields.extendedKeyUsages = usages;
  return ca.Issue(fields);
}

}  // namespace kivo::test
