#include "transport/thread_context.h"

#include <mutex>

#include <sys/syscall.h>
#include <unistd.h>

#include "platform/thread_state.h"
#include "transport/http_transport.h"

namespace kivo::transport {

std::atomic<uint32_t> LibraryLastNetworkError{0};

namespace {

std::atomic<int> gTimeoutForTesting{0};

// Guards ThreadContextMap (the rules are in thread_context.h). A
// constant-initialized static, so it is usable whenever LocksReady is set.
std::mutex& ThreadContextLock() {
  static std::mutex lock;
  return lock;
}

// Guarded by ThreadContextLock. Never destroyed: contexts of threads that
// were not released stay until the process ends, and destroying them during
// exit would run libcurl and OpenSSL after their own clean-up.
std::map<uint32_t, ThreadContext>& ThreadContextMap() {
  static auto* map = new std::map<uint32_t, ThreadContext>;
  return *map;
}

// With ThreadContextLock held: takes the calling thread's entry out of the
// map (an empty entry when there is none). Its context ends when the returned
// entry goes, which the callers let happen after leaving the lock.
ThreadContext RemoveThreadContext() {
  ThreadContext removed;
  auto& map = ThreadContextMap();
  auto it = map.find(CurrentThreadId());
  if (it != map.end()) {
    removed = std::move(it->second);
    map.erase(it);
  }
  return removed;
}

}  // namespace

void SoapContextDeleter::operator()(struct soap* soap) const noexcept {
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);  // deletes the plug-ins, so the transport closes its handles
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void SetContextTimeoutForTesting(int seconds) { gTimeoutForTesting.store(seconds); }

ResultCode InitializeThreadContext() {
  // gSOAP's TLS set-up is not the client's: libcurl carries TLS, and OpenSSL
  // initialises itself. Left to the first soap_new it would seed OpenSSL's
  // random generator from 1 KiB of /dev/urandom, which nothing in a plain
  // HTTP run uses (platform/random.h).
  soap_ssl_noinit();
  // Made before the lock is taken: creating a context allocates and sets up
  // a libcurl handle.
  SoapContext context(soap_new());
  if (!context) return kGeneralFailure;
  const int override = gTimeoutForTesting.load();
  const int timeout = override > 0 ? override : kContextTimeoutSeconds;
  context->recv_timeout = timeout;
  context->send_timeout = timeout;
  context->connect_timeout = timeout;
  context->accept_timeout = timeout;
  if (soap_register_plugin_arg(context.get(), RegisterHttpTransport, nullptr) != SOAP_OK ||
      !HasHttpTransport(context.get())) {
    return kGeneralFailure;
  }
  ThreadContext entry;
  entry.soapContext = std::move(context);
  entry.preparedHere = true;
  ThreadContext previous;  // ended once the lock is left
  {
    std::lock_guard<std::mutex> lock(ThreadContextLock());
    previous = RemoveThreadContext();
    ThreadContextMap().emplace(CurrentThreadId(), std::move(entry));
  }
  platform::SetThreadPrepared(true);
  return kSuccess;
}

ResultCode UninitializeThreadContext() {
  ThreadContext removed;
  {
    std::lock_guard<std::mutex> lock(ThreadContextLock());
    removed = RemoveThreadContext();
  }
  if (removed.preparedHere) platform::SetThreadPrepared(false);
  return kSuccess;
}

ResultCode FindThreadContext(struct soap** context) {
  *context = nullptr;
  if (platform::ProbeThread() != kSuccess) return kThreadNotInitialized;
  std::lock_guard<std::mutex> lock(ThreadContextLock());
  auto& map = ThreadContextMap();
  auto it = map.find(CurrentThreadId());
  if (it == map.end() || !it->second.soapContext) return kThreadNotInitialized;
  *context = it->second.soapContext.get();
  return kSuccess;
}

namespace {

ResultCode SetLimits(uint64_t connectMs, uint64_t totalMs) {
  struct soap* soap = nullptr;
  const ResultCode found = FindThreadContext(&soap);
  if (found != kSuccess) return found;
  return ApplyTransportTimeouts(soap, connectMs, totalMs);
}

}  // namespace

ResultCode SetThreadTransportTimeoutsMs(uint32_t connectMilliseconds, uint32_t totalMilliseconds) {
  return SetLimits(connectMilliseconds, totalMilliseconds);
}

ResultCode SetThreadTransportTimeouts(uint32_t connectSeconds, uint32_t totalSeconds) {
  // In 64 bits: no product of two 32-bit values overflows it.
  return SetLimits(uint64_t{connectSeconds} * 1000, uint64_t{totalSeconds} * 1000);
}

ResultCode SetThreadTransportDeadlineMs(uint32_t millisecondsFromNow) {
  struct soap* soap = nullptr;
  const ResultCode found = FindThreadContext(&soap);
  if (found != kSuccess) return found;
  return ApplyTransportEnd(soap, millisecondsFromNow);
}

ResultCode SetThreadTransportCaFile(const char* path) {
  struct soap* soap = nullptr;
  const ResultCode found = FindThreadContext(&soap);
  if (found != kSuccess) return found;
  SetTransportCaFile(soap, path);
  return kSuccess;
}

}  // namespace kivo::transport
