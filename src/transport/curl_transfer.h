// One libcurl transfer driven through a multi handle's socket interface
// instead of curl_easy_perform.
//
// curl_easy_perform waits in curl_multi_poll, which also watches libcurl's
// wake-up pipe and starts every transfer with a poll of that pipe alone, and
// then lets libcurl poll the connection again before each read to learn
// what the wait had already shown. Here the transport waits itself, on the
// sockets and the timer libcurl asks for, and tells libcurl which socket is
// ready: the same transfer, the same limits (libcurl keeps and enforces
// every timeout through its timer, and still checks a kept-alive connection
// before it reuses it), two polls fewer per exchange.
//
// The multi handle holds the connection cache, as the easy handle's own one
// did: it lives as long as the easy handle it serves and goes with it.
#pragma once

#include <chrono>
#include <cstddef>

#include <curl/curl.h>

namespace kivo::transport {

// What libcurl asked the transport to watch: sockets and the timer. Kept
// with the multi handle; libcurl's callbacks write it, RunTransfer reads it.
struct TransferWatch {
  struct Socket {
    curl_socket_t fd;
    int what;  // CURL_POLL_IN, _OUT or _INOUT
  };
  // A transfer has its connection, at most a second one while connecting
  // and the resolver's: far fewer than this.
  static constexpr size_t kMaxSockets = 8;
  Socket sockets[kMaxSockets] = {};
  size_t socketCount = 0;
  bool timerSet = false;
  std::chrono::steady_clock::time_point due;
};

// A multi handle whose callbacks fill watch, with the easy interface's
// connection cache size; null when libcurl cannot give one.
CURLM* NewTransferMulti(TransferWatch* watch);

// Runs the transfer set up on easy (not in any multi handle) to its end:
// libcurl's result for it, as curl_easy_perform would give it.
CURLcode RunTransfer(CURLM* multi, TransferWatch& watch, CURL* easy);

}  // namespace kivo::transport
