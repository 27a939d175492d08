// Thread and socket bookkeeping shared by every road's server: a stop signal
// that wakes blocked accept loops and sleeping fault delays at once, and the
// set of live connections, each on a thread of its own, so that Stop() can
// end every connection (shutting its socket down) and join every thread.
//
// The set admits a limited number of connections in all and from any one
// client (an address, or a process on a Unix socket), so that one client
// that opens connections and holds them cannot take every thread from the
// others.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kivo::roads {

// A one-shot signal built on a pipe: once Notify() ran, the read end stays
// readable forever, so every poll() that includes it returns.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  bool ok() const { return readFd_ >= 0; }
  void Notify();
  bool Stopped() const;
  // Waits until fd is readable (true) or the signal fires (false).
  bool WaitReadable(int fd) const;
  // Sleeps for the given time; false when the signal cut the sleep short.
  bool SleepFor(uint32_t milliseconds) const;

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
};

// Distinct across every road and every emulator of the process, so that a
// log entry's connection id names one accepted connection.
uint64_t NextConnectionId();

// Who is at the other end of an accepted socket, as the connection limits
// count clients: the numeric address of a TCP peer (an IPv4 address mapped
// into IPv6 as plain IPv4), "pid P (uid U)" for a Unix-socket peer (all of
// a machine's local clients are often one user); empty when it cannot be
// told.
std::string ClientOf(int fd);

// kNoThread: no thread could be made for the connection (the process is at
// its thread limit, or out of memory); its place was given back.
enum class Admission { kStarted, kStopping, kServerFull, kClientFull, kNoThread };

// Makes the thread that serves one connection; std::thread unless a test
// put in one that fails as std::thread does at a thread limit (throwing
// std::system_error). Null puts std::thread back. Process-wide.
using ThreadStarter = std::thread (*)(std::function<void()> body);
void SetThreadStarterForTesting(ThreadStarter starter);

class ConnectionSet {
 public:
  // At most maxConnections at once, and at most maxPerClient of them from
  // one client (0: no limit per client).
  explicit ConnectionSet(size_t maxConnections, size_t maxPerClient = 0)
      : max_(maxConnections), maxPerClient_(maxPerClient) {}
  ~ConnectionSet() { StopAll(); }
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  class Connection {
   public:
    uint64_t id() const { return id_; }
    // Called by the connection's own thread right before it closes its
    // socket, so that StopAll never shuts down a descriptor number that has
    // been reused for something else.
    void ReleaseSocket();

   private:
    friend class ConnectionSet;
    ConnectionSet* set_ = nullptr;
    uint64_t id_ = 0;
    std::string client_;
    int fd_ = -1;
    bool done_ = false;
    bool started_ = false;  // thread_ holds the connection's thread
    std::thread thread_;
  };

  // Runs body(connection) on a new thread for the accepted socket fd of
  // `client` (ClientOf). Anything but kStarted: nothing started, the caller
  // still owns fd (stopping, maxConnections open in all, maxPerClient
  // open from this client, or no thread to be had).
  Admission Launch(int fd, const std::string& client, std::function<void(Connection&)> body);

  // Why a connection was not admitted, with the count of refusals so far,
  // for the road's report.
  std::string RefusalNote(Admission why, const std::string& client);

  // Joins threads whose connections have ended; the accept loop calls it so
  // that finished threads do not pile up. Launch and Reap are called by one
  // thread only (the accept loop), StopAll after it has ended.
  void Reap();

  // Shuts down every live socket (their threads see end of stream), then
  // joins every thread. Launch refuses from then on.
  void StopAll();

 private:
  // Gives c's place back, in all and from its client; lock_ held.
  void Release(const Connection& c);

  std::mutex lock_;
  std::list<Connection> connections_;  // guarded by lock_
  bool stopping_ = false;              // guarded by lock_
  size_t live_ = 0;                    // connections not yet done; guarded by lock_
  std::map<std::string, size_t> perClient_;  // live connections by client; guarded by lock_
  uint64_t refused_ = 0;               // guarded by lock_
  std::string threadError_;            // why the last thread could not be made; guarded by lock_
  size_t max_;
  size_t maxPerClient_;
};

}  // namespace kivo::roads
