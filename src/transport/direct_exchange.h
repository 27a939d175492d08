// The common HTTP exchange without libcurl's request engine.
//
// libcurl still makes the connection: it resolves the host, connects within
// the connect limit, does the TLS handshake with the server certificate
// verified and the client-certificate callback in place, and carries every
// byte (curl_easy_send and curl_easy_recv, so TLS stays libcurl's). The
// transport writes the request head itself, byte for byte as libcurl writes
// it, and reads the response with HttpResponseReader into the same
// callbacks libcurl would call. What that saves is libcurl's per-transfer
// machinery: its state machine, the formatting of every header line through
// its printf, the parse of an unchanged URL, and a wait on its wake-up pipe.
//
// Used when the exchange needs nothing else of libcurl's (DirectExchangeFits);
// a proxy from the environment, or a request head libcurl would write
// differently, goes through libcurl's own transfer instead.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "transport/http_response_reader.h"
#include "transport/secret_text.h"

namespace kivo::transport {

struct HttpTransportState;

// The one kept-alive connection of the direct exchanges: a connect-only
// libcurl handle holds it. A connection is used again only for the origin
// and the trust settings it was verified under.
struct DirectConnection {
  CURL* curl = nullptr;
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::string origin;
  // The CA bundle and directory it was verified under (either may be none).
  bool hasCaFile = false;
  std::string caFile;
  bool hasCaPath = false;
  std::string caPath;
  SecretText request;   // the request's bytes (its Authorization line too), wiped once sent
  std::vector<char> input;
};

// Closes the connection and drops its handle.
void CloseDirectConnection(DirectConnection* connection);

// Whether the endpoint, already split into state, is one whose request head
// the direct exchange writes as libcurl would: set with the endpoint.
bool DirectEndpointFits(const std::string& host, const std::string& requestUri);

// Whether this request may go the direct way: no proxy named in the
// environment for its scheme, and runtime headers libcurl would pass as
// they are.
bool DirectExchangeFits(const HttpTransportState& state);

// The attempt's limits in milliseconds: connect (0: libcurl's default),
// total (0: none), idle (0: none).
struct DirectLimits {
  long connectMs = 0;
  long totalMs = 0;
  long idleMs = 0;
};

// Makes a connect-only handle with the options every connection shares;
// null when libcurl cannot give one.
using DirectHandleMaker = CURL* (*)(HttpTransportState& state);

// One HTTP exchange of the request collected in state, with the given
// Authorization line ("Authorization: ...", NUL-terminated) or none, over
// the kept connection or a new one. Fills state.attempt as libcurl's
// transfer would (through onHeader and onBody) and answers with the libcurl
// code that transfer would give; the words for a failure go into
// state.curlError. A kept-alive connection found closed before the request
// goes out is replaced; one that closes after it went out without a byte of
// answer is sent again only without credentials (attempt.repeatRefused
// otherwise, answered as CURLE_GOT_NOTHING).
CURLcode PerformDirect(HttpTransportState& state, const SecretText* authorizationLine, const char* caFile,
                       const char* caPath, const DirectLimits& limits, DirectHandleMaker makeHandle,
                       ResponseCallback onHeader, ResponseCallback onBody);

}  // namespace kivo::transport
