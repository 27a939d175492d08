// TLS of the HTTPS road: gSOAP's OpenSSL server context, with the
// certificate and key loaded from separate PEM files and client
// certificates checked against the configured CA alone (never the system's
// trust store, so a test CA means exactly what the test says).
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "roads/soap_internal.h"

namespace kivo::roads {

namespace {

std::string OpenSslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof(text));
  ERR_clear_error();
  return what + ": " + text;
}

}  // namespace

bool ConfigureServerTls(struct soap* master, const TlsConfig& tls, std::string* error) {
  static std::once_flag once;
  std::call_once(once, []() { soap_ssl_init(); });
  if (tls.certificate.empty()) {
    *error = "HTTPS needs a server certificate";
    return false;
  }
  if (tls.requireClientCertificate && tls.clientCa.empty()) {
    *error = "requiring a client certificate needs a client CA file";
    return false;
  }
  unsigned short flags = SOAP_TLSv1_2 | SOAP_TLSv1_3 | SOAP_SSL_NO_DEFAULT_CA_PATH;
  if (tls.requireClientCertificate) flags |= SOAP_SSL_REQUIRE_CLIENT_AUTHENTICATION;
  const char* ca = tls.clientCa.empty() ? nullptr : tls.clientCa.c_str();
  if (soap_ssl_server_context(master, flags, nullptr, nullptr, ca, nullptr, nullptr, nullptr, "kivo-device") !=
      SOAP_OK) {
    const char* reason = soap_fault_string(master);
    if (reason == nullptr) reason = "TLS set-up failed";
    *error = std::string("cannot set up TLS: ") + reason + (ca != nullptr ? " (client CA " + tls.clientCa + ")" : "");
    return false;
  }
  SSL_CTX* ctx = master->ctx;
  if (SSL_CTX_use_certificate_chain_file(ctx, tls.certificate.c_str()) != 1) {
    *error = OpenSslError("cannot load server certificate " + tls.certificate);
    return false;
  }
  const std::string& key = tls.key.empty() ? tls.certificate : tls.key;
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = OpenSslError("cannot load server key " + key);
    return false;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    *error = OpenSslError("server key does not match certificate " + tls.certificate);
    return false;
  }
  if (ca != nullptr) {
    // Name the acceptable issuers in the request, and check what comes back
    // with OpenSSL's own chain verification.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca);
    if (names == nullptr) {
      *error = OpenSslError("cannot read client CA file " + tls.clientCa);
      return false;
    }
    SSL_CTX_set_client_CA_list(ctx, names);
    int mode = SSL_VERIFY_PEER | (tls.requireClientCertificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
    SSL_CTX_set_verify(ctx, mode, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return true;
}

std::string PeerCertificateSubject(struct soap* soap) {
  if (soap->ssl == nullptr) return "";
  X509* peer = SSL_get1_peer_certificate(soap->ssl);
  if (peer == nullptr) return "";
  std::string subject;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio != nullptr) {
    X509_NAME_print_ex(bio, X509_get_subject_name(peer), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    if (n > 0 && data != nullptr) subject.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
  X509_free(peer);
  return subject;
}

}  // namespace kivo::roads
