#include "transport/curl_transfer.h"

#include <poll.h>

#include <cerrno>

namespace kivo::transport {

namespace {

// curl_easy_perform's cache size (libcurl's default for CURLOPT_MAXCONNECTS).
constexpr long kEasyConnectionCache = 5;

// The longest single wait: libcurl's own loop never waits longer either
// before it looks at its timers again.
constexpr int kMaxWaitMs = 1000;

int OnSocket(CURL*, curl_socket_t fd, int what, void* data, void*) {
  auto& watch = *static_cast<TransferWatch*>(data);
  size_t i = 0;
  while (i < watch.socketCount && watch.sockets[i].fd != fd) ++i;
  if (what == CURL_POLL_REMOVE) {
    if (i < watch.socketCount) watch.sockets[i] = watch.sockets[--watch.socketCount];
    return 0;
  }
  if (i == watch.socketCount) {
    if (watch.socketCount == TransferWatch::kMaxSockets) return -1;  // fails the transfer
    ++watch.socketCount;
  }
  watch.sockets[i] = TransferWatch::Socket{fd, what};
  return 0;
}

int OnTimer(CURLM*, long timeoutMs, void* data) {
  auto& watch = *static_cast<TransferWatch*>(data);
  watch.timerSet = timeoutMs >= 0;
  if (watch.timerSet) watch.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  return 0;
}

// Milliseconds until the timer is due (0 when it is), at most kMaxWaitMs.
int WaitMs(const TransferWatch& watch) {
  if (!watch.timerSet) return kMaxWaitMs;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(watch.due - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left < kMaxWaitMs ? static_cast<int>(left) : kMaxWaitMs;
}

int EventsFor(int what) {
  int events = 0;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN | POLLPRI;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
  return events;
}

int BitsFor(short revents) {
  int bits = 0;
  if ((revents & (POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND)) != 0) bits |= CURL_CSELECT_IN;
  if ((revents & (POLLOUT | POLLWRNORM)) != 0) bits |= CURL_CSELECT_OUT;
  if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) bits |= CURL_CSELECT_ERR;
  return bits;
}

// curl_easy_perform's answer to a failure of the multi interface itself.
CURLcode TransferFailure(CURLMcode code) {
  return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
}

// Waits for what libcurl asked and hands libcurl what happened.
CURLMcode WaitAndAct(CURLM* multi, TransferWatch& watch, int* running) {
  pollfd fds[TransferWatch::kMaxSockets];
  const size_t n = watch.socketCount;
  for (size_t i = 0; i < n; ++i) fds[i] = pollfd{watch.sockets[i].fd, static_cast<short>(EventsFor(watch.sockets[i].what)), 0};
  const int ready = ::poll(fds, n, WaitMs(watch));
  if (ready < 0) return errno == EINTR ? CURLM_OK : (errno == ENOMEM ? CURLM_OUT_OF_MEMORY : CURLM_INTERNAL_ERROR);
  if (ready == 0) return curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, running);
  // Each call also runs the timers that are due. The callbacks may change
  // the watch meanwhile; fds is this wait's own copy.
  for (size_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    const CURLMcode code = curl_multi_socket_action(multi, fds[i].fd, BitsFor(fds[i].revents), running);
    if (code != CURLM_OK) return code;
  }
  return CURLM_OK;
}

}  // namespace

CURLM* NewTransferMulti(TransferWatch* watch) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return nullptr;
  const bool ok = curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, OnSocket) == CURLM_OK &&
                  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, watch) == CURLM_OK &&
                  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, OnTimer) == CURLM_OK &&
                  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, watch) == CURLM_OK &&
                  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kEasyConnectionCache) == CURLM_OK;
  if (!ok) {
    curl_multi_cleanup(multi);
    return nullptr;
  }
  return multi;
}

CURLcode RunTransfer(CURLM* multi, TransferWatch& watch, CURL* easy) {
  CURLMcode code = curl_multi_add_handle(multi, easy);
  if (code != CURLM_OK) return TransferFailure(code);
  int running = 1;
  code = curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  while (code == CURLM_OK && running > 0) code = WaitAndAct(multi, watch, &running);
  CURLcode result = code == CURLM_OK ? CURLE_OK : TransferFailure(code);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy && result == CURLE_OK) {
      result = message->data.result;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

}  // namespace kivo::transport
