// One sentence and one exit code for each way a remote exchange fails, from
// the transport's detail of the calling thread's last failed exchange. The
// network error value alone (22) cannot tell a refused password from a
// wrong path, an untrusted certificate, a redirect or a silent server, and
// each of them has a different fix.
#include <string>

#include "explain.h"

namespace kivo::cli {
namespace {

std::string WithReason(const std::string& sentence, const KIVOLIB_ExchangeDetail& d) {
  if (d.reason[0] == '\0') return sentence;
  return sentence + " (libcurl: " + std::string(d.reason) + ")";
}

ExchangeExplanation Say(std::string sentence, Exit exit, bool probe = false) {
  ExchangeExplanation e;
  e.sentence = std::move(sentence);
  e.exit = exit;
  e.probe = probe;
  return e;
}

}  // namespace

ExchangeExplanation ExplainExchange(const KIVOLIB_ExchangeDetail& d) {
  const uint32_t status = d.httpStatus;
  const std::string http = "HTTP " + std::to_string(status);
  if (d.tlsVerificationFailed) {
    return Say(WithReason("the server's certificate was not accepted", d) +
                   ": this machine does not trust it for that host name. Name the certificate of the CA that "
                   "issued it in KIVOLIB_CA_FILE, or use the host name it was issued for",
               Exit::kCredentials);
  }
  switch (d.timeout) {
    case KIVOLIB_TIMEOUT_CONNECT:
      return Say("no connection could be made within the connect limit: the host does not answer at that address "
                 "and port (switched off, unreachable, or a firewall drops the packets)",
                 Exit::kNetwork);
    case KIVOLIB_TIMEOUT_TOTAL:
      return Say("the device took the connection but the exchange did not finish within the total time limit: "
                 "the device is busy or stuck; retry later",
                 Exit::kNetwork);
    case KIVOLIB_TIMEOUT_IDLE:
      return Say("the device took the connection but then sent nothing for the whole receive timeout: it is busy "
                 "or stuck, or something on the way holds the connection; retry later",
                 Exit::kNetwork);
    default:
      break;
  }
  if ((d.flags & KIVOLIB_EXCHANGE_BASIC_REFUSED) != 0) {
    return Say("the server offered Basic authentication to an endpoint whose path does not end in \".asmx\"; the "
               "library refuses to send the password merely encoded there. Check that the URL is the device's",
               Exit::kCredentials);
  }
  if (status == 401 && (d.flags & KIVOLIB_EXCHANGE_CREDENTIALS_SENT) != 0) {
    return Say("the device refused the user name and password (HTTP 401 to " + std::to_string(d.attempts) +
                   " attempts): check --user and the password (KIVO_PASSWORD, --password-file)",
               Exit::kCredentials);
  }
  if (status == 401) {
    return Say("the device asks for an authentication scheme the library does not answer (it answers Digest, "
               "Basic on \".asmx\" endpoints, and Negotiate with --kerberos)",
               Exit::kCredentials);
  }
  if (status == 403) {
    return Say("the device refused access to this user or client certificate (HTTP 403)", Exit::kCredentials);
  }
  if (status >= 300 && status < 400) {
    return Say("the server answered with a redirect (" + http +
                   "), which the library never follows: the URL is not the device's service address. Use the "
                   "address the server points to (often https:// in place of http://)",
               Exit::kInvalidArgument);
  }
  if (status == 404) {
    return Say("the server has no storage service at that path (HTTP 404): check the path of the URL "
               "(kivo-device serves /StorageService and /StorageService.asmx)",
               Exit::kInvalidArgument);
  }
  if ((d.flags & KIVOLIB_EXCHANGE_CERTIFICATE_REQUESTED) != 0) {
    if ((d.flags & KIVOLIB_EXCHANGE_CERTIFICATE_OFFERED) != 0) {
      return Say(WithReason("the device refused the client certificate offered", d) +
                     ": it does not trust its issuer, or the certificate has expired",
                 Exit::kCredentials);
    }
    return Say("the device asked for a client certificate and none was offered: no certificate in the store "
               "(KIVOLIB_CERT_STORE) has the usages and name asked for (--cert-name), or the --cert file holds no "
               "certificate with its key",
               Exit::kCredentials);
  }
  if ((d.flags & KIVOLIB_EXCHANGE_RESPONSE_TOO_LARGE) != 0) {
    return Say("the response was larger than the transport accepts (1 MiB): the server at that URL is not a "
               "storage service",
               Exit::kNetwork);
  }
  if (status != 0 && status != 200) {
    return Say("the server answered " + http + " instead of the storage service's answer", Exit::kNetwork);
  }
  if (d.curlCode != 0 && (d.flags & KIVOLIB_EXCHANGE_CREDENTIALS_SENT) != 0) {
    // Credentials go only to a server that challenged for them, so the
    // storage service is there: no probe, and no advice about the password.
    return Say(WithReason("the device took the request with its credentials, then the exchange failed before "
                          "an answer came",
                          d) +
                   ": check the device's state before running the request again",
               Exit::kNetwork);
  }
  if (d.curlCode != 0) {
    return Say(WithReason("the exchange failed before any answer came", d), Exit::kNetwork, true);
  }
  return ExchangeExplanation();
}

}  // namespace kivo::cli
