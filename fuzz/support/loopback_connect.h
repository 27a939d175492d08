// Connections a fuzz target makes to a server of its own process (the
// in-process emulator's roads, the loopback HTTP server), and how a failed
// connection is told apart.
//
// Making a connection needs things the machine lends: a local port, kernel
// buffers, descriptors. A loaded machine may run short of them for a while
// (loopback ports held in TIME_WAIT by the fuzz targets running side by side),
// and a busy server's accept queue may be full for a moment; neither says
// that the server stopped. So a failed connect is recorded with its errno
// and retried, with a growing pause, for up to kConnectPatienceSeconds;
// what it ends with then is one of:
//
//  - connected: the caller goes on (the retries are counted and summed up
//    on standard error when the process ends);
//  - the machine still lacks what a connection needs (EADDRNOTAVAIL,
//    EADDRINUSE, ENFILE, ENOBUFS, ENOMEM, and EAGAIN on TCP, where it
//    means the routing cache ran short): a line naming the errno,
//    then _exit(kEnvironmentExhausted), which libFuzzer does not take for a
//    crash, so no reproducer is saved for an input that replays cleanly;
//  - anything else (ECONNREFUSED, ENOENT, a connect that never completes,
//    a Unix socket's accept queue that stayed full (EAGAIN), or EMFILE,
//    since this process holds the server's descriptors too): the
//    server stopped serving, reported like every broken invariant, with the
//    errno.
#pragma once

#include <cstdint>
#include <string>

namespace kivo::fuzz {

// Exit status of a target stopped by a machine that lacked what a
// connection needs (EX_TEMPFAIL); scripts/fuzz.sh reports it as such.
constexpr int kEnvironmentExhausted = 75;

// How long a connection is retried before its failure counts.
constexpr int kConnectPatienceSeconds = 10;

// A client of one TCP server on 127.0.0.1 whose connections follow one
// another (at most one open at a time). Each leaves from the same local
// port, bound with SO_REUSEADDR: the kernel then hands the TIME_WAIT that the
// previous connection left (its side closed first) to the next connection at
// once, so a run of any length holds one local port instead of one per
// connection for a minute; where TIME_WAIT ports are not recycled for new
// connections (tcp_tw_reuse=0) those ran out after some 28,000 inputs.
class LoopbackTcpClient {
 public:
  // what names the server in messages ("the HTTP road").
  LoopbackTcpClient(uint16_t serverPort, std::string what);

  // A connected, blocking socket (the caller closes it); does not return
  // when no connection could be made (see above).
  int Connect();

 private:
  uint16_t serverPort_;
  uint16_t localPort_ = 0;  // 0: not chosen yet, or given up after a failure
  std::string what_;
};

// A connected, blocking socket to the Unix socket at path, with the same
// rules.
int ConnectUnix(const std::string& path, const std::string& what);

}  // namespace kivo::fuzz
