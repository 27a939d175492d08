#include "transport/thread_context.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "platform/thread_state.h"
#include "transport/http_transport.h"

namespace kivo::transport {

SharedNetworkError LibraryLastNetworkError;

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

// The calling thread's own entry in ThreadContextMap, or null: a node of a
// std::map stays where it is until erased, and only this thread inserts or
// erases its entry, so every exchange finds its context here without the
// lock or the thread's identifier.
thread_local ThreadContext* tContext = nullptr;
// The kernel's id of the calling thread once asked (0: not yet).
thread_local uint32_t tThreadId = 0;

// A forked child runs the forking thread under a new id, and the entry it
// inherited shares its connections with the parent: the child starts with
// neither, as if it had never looked (it finds no context until it prepares
// its thread again, as before the cache existed). Runs in the child's only
// thread, which is the one whose cache this is.
void ForgetThreadInChild() {
  tContext = nullptr;
  tThreadId = 0;
}

struct ForkWatch {
  ForkWatch() { (void)::pthread_atfork(nullptr, nullptr, ForgetThreadInChild); }
};
const ForkWatch gForkWatch;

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
  tContext = nullptr;
  return removed;
}

}  // namespace

void SoapContextDeleter::operator()(struct soap* soap) const noexcept {
  soap_destroy(soap);
  soap_end(soap);
  soap_free(soap);  // deletes the plug-ins, so the transport closes its handles
}

uint32_t CurrentThreadId() {
  if (tThreadId == 0) tThreadId = static_cast<uint32_t>(syscall(SYS_gettid));
  return tThreadId;
}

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
    tContext = &ThreadContextMap().emplace(CurrentThreadId(), std::move(entry)).first->second;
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
  if (tContext == nullptr || !tContext->soapContext) return kThreadNotInitialized;
  *context = tContext->soapContext.get();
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
