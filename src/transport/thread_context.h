// Per-thread transport contexts: each thread prepared for transport use owns
// a SOAP runtime context with the HTTP transport registered in it (and so
// its own libcurl handle and kept-alive connections), kept in
// ThreadContextMap under the thread's identifier. Applications prepare and
// release a thread with KIVOLIB_InitializeCOMinThread and
// KIVOLIB_UninitializeCOMinThread: the public interface fixes those names,
// which keep another platform's word for this preparation; the code here
// says "prepare" and "release".
//
// Lock rules: ThreadContextLock guards ThreadContextMap and is held only for
// insertions and removals, never across an exchange. An entry is created,
// replaced and removed only by its own thread, which is why that thread
// keeps a pointer to it and finds its context without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/result.h"
#include "stdsoap2.h"

namespace kivo::transport {

// Receive, send, connect and accept timeouts of every new SOAP context.
constexpr int kContextTimeoutSeconds = 80;

struct SoapContextDeleter {
  void operator()(struct soap* soap) const noexcept;
};
using SoapContext = std::unique_ptr<struct soap, SoapContextDeleter>;

struct ThreadContext {
  SoapContext soapContext;
  // Whether this thread's preparation marked it prepared, so that releasing
  // the thread undoes exactly that.
  bool preparedHere = false;
};

// A word that the remote transactions of every thread write and any thread
// may read. Each transaction clears it at its start, nearly always to the 0
// it already holds: such a store changes nothing and is skipped, because
// threads storing into one word in turn take its cache line from each other
// on every call, where a read leaves the line shared. Skipping is the same
// as the store having landed when the equal value was read. On a line of
// its own, so that no neighbouring variable shares its traffic.
class SharedNetworkError {
 public:
  uint32_t load() const { return value_.load(); }
  void store(uint32_t value) {
    if (value_.load(std::memory_order_relaxed) != value) value_.store(value);
  }

 private:
  alignas(64) std::atomic<uint32_t> value_{0};
};

// The failure detail of the latest remote transaction of any thread that
// found its context: 0 at its start, its network error when it failed.
extern SharedNetworkError LibraryLastNetworkError;

// The calling thread's identifier (the kernel's thread id), asked of the
// kernel once per thread (and again in a forked child).
uint32_t CurrentThreadId();

// Creates the calling thread's context and marks the thread prepared; a
// context it had before is ended and replaced. kSuccess, or kGeneralFailure when the SOAP
// context or the transport in it cannot be set up (nothing is changed then).
ResultCode InitializeThreadContext();

// Removes the calling thread's context, if any, and clears the thread's
// prepared mark when its preparation set it. Always kSuccess.
ResultCode UninitializeThreadContext();

// The calling thread's SOAP context; kThreadNotInitialized for a thread that is not prepared
// or has no context.
ResultCode FindThreadContext(struct soap** context);

// Sets the connect and total limits of the calling thread's transport
// (milliseconds; 0 restores that one's default). They hold until the
// thread's context is replaced or released. kSuccess; kThreadNotInitialized
// for a thread that is not prepared; kInvalidParameter for a value above
// kMaxTransportLimitMs (about 24.8 days) or one libcurl refuses, with
// nothing changed.
ResultCode SetThreadTransportTimeoutsMs(uint32_t connectMilliseconds, uint32_t totalMilliseconds);

// The same in seconds: each value times 1000, with the same rules, so that a
// value above 2147483 s is refused (as libcurl always refused it).
ResultCode SetThreadTransportTimeouts(uint32_t connectSeconds, uint32_t totalSeconds);

// Sets the calling thread's end for its exchanges, milliseconds from now
// (0 removes it): no exchange of the thread runs past it, on any road. It
// holds until it is set again or the thread's context is replaced or
// released. kSuccess; kThreadNotInitialized for a thread that is not
// prepared; kInvalidParameter for a value above kMaxTransportLimitMs, with
// nothing changed.
ResultCode SetThreadTransportDeadlineMs(uint32_t millisecondsFromNow);

// Sets the calling thread's CA bundle for HTTPS verification in place of
// KIVOLIB_CA_FILE (copied; null or "" gives the thread back to
// KIVOLIB_CA_FILE or the system store). It holds until the thread's context
// is replaced or released; a file that cannot be read fails the exchange as
// a wrong KIVOLIB_CA_FILE does. kSuccess; kThreadNotInitialized for a thread
// that is not prepared. Throws std::bad_alloc (nothing is changed then).
ResultCode SetThreadTransportCaFile(const char* path);

// For tests: the timeout of contexts created from now on (0 restores 80 s).
void SetContextTimeoutForTesting(int seconds);

}  // namespace kivo::transport
