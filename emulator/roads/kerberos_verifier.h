// The Kerberos side of the SOAP roads' Negotiate scheme: a GSS-API acceptor
// that checks a client's SPNEGO/Kerberos token with the service keys of a
// keytab, the way the device checks integrated logons. The device's service
// principals carry the port ("HTTP/host:port"), so the acceptor checks the
// principal the ticket was issued for, not merely that some key of the
// keytab opened it: a client that asks for "HTTP/host" must be refused even
// when the keytab happens to hold that key too.
//
// Every call is one complete exchange (the HTTP road keeps no
// authentication state between requests): a token that would need a second
// round is refused. Safe to call from any thread; each call acquires its own
// credential, so a keytab written or replaced after the road started is
// used from the next request on.
#pragma once

#include <cstddef>
#include <string>

namespace kivo::roads {

struct KerberosAcceptorOptions {
  // Keytab file with the service keys; empty: the one KRB5_KTNAME names,
  // else the system's default keytab.
  std::string keytab;
  // The principal tickets must be issued for, e.g. "HTTP/127.0.0.1:16992".
  // Without "@REALM" any realm matches. One '*' stands for any host (for a
  // road listening on every address). Empty accepts nothing.
  std::string servicePrincipal;
};

// What one token produced.
struct NegotiateOutcome {
  bool accepted = false;
  std::string replyToken;        // base64, for "WWW-Authenticate: Negotiate <reply>"; may be empty
  std::string clientPrincipal;   // e.g. "alice@KIVO.TEST", when accepted
  std::string servicePrincipal;  // the principal the ticket named, when the token was opened
  std::string reason;            // why it was refused (never key material)
};

// Largest token, decoded, that is looked at; a larger one is refused unread.
constexpr size_t kMaxNegotiateTokenBytes = 64 * 1024;

// Checks one token: the base64 text after "Negotiate ". The emulator turns
// this into the NegotiateVerifier of a road (EmulatorOptions::keytab).
NegotiateOutcome AcceptNegotiateToken(const KerberosAcceptorOptions& options, const std::string& token);

// True when `principal` (as GSS-API displays it, with its realm) is the one
// `pattern` asks for, under the rules of servicePrincipal above.
bool ServicePrincipalMatches(const std::string& pattern, const std::string& principal);

}  // namespace kivo::roads
