// Fuzz target: the emulator's roads as parsers of what clients send. The
// in-process emulator serves HTTP (Digest and, on ".asmx" paths, Basic
// authentication, with gSOAP's server, its Digest plug-in and the road's own
// hooks) and the local channel (the provider's frame and escaping rules) on
// loopback and in a private directory; each input is sent to one of them as
// the whole byte stream of one connection, which is then half-closed.
//
// Whatever arrives, the road must answer with a well-formed reply (an HTTP
// status line; a reply frame of the documented form) or close the
// connection, and keep serving: the target checks that a sound request
// still gets its answer after every input that went wrong.
//
// Input: u8 flags (bit 0: the local channel, else HTTP; bit 1, local
// channel: prefix the bytes with their correct frame count), then the bytes.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "emulator.h"
#include "transport/local_frame.h"
#include "base/bytes.h"
#include "roads/auth_schemes.h"
#include "support/check.h"
#include "support/fuzz_input.h"
#include "support/library_env.h"
#include "support/loopback_connect.h"
#include "support/proc_entries.h"
#include "support/trace.h"

namespace {

using namespace kivo;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kLocalChannel = 0x01;
constexpr uint8_t kAddCount = 0x02;

emulator::Emulator* gEmulator = nullptr;

// Stops every road and joins its threads when the process ends.
void StopEmulator() {
  delete gEmulator;
  gEmulator = nullptr;
}

emulator::Emulator& TheEmulator() {
  static emulator::Emulator* e = [] {
    emulator::EmulatorOptions options;
    options.password = "secret";  // what the seeds' Basic answers carry
    options.authSchemes = roads::kAuthDigest | roads::kAuthBasic;
    options.providerDir = fuzz::PrivateDirectory() + "/emulator-provider";
    std::string error;
    std::unique_ptr<emulator::Emulator> started = emulator::Emulator::Start(options, &error);
    FUZZ_CHECK(started != nullptr, "emulator: %s", error.c_str());
    gEmulator = started.release();
    std::atexit(StopEmulator);
    return gEmulator;
  }();
  return *e;
}

// Threads of this process now.
size_t ThreadCount() { return fuzz::CountProcEntries("/proc/self/task"); }

// The road serves each connection on a thread of its own, which may still
// be finishing when the client has seen the connection close. Waiting until
// the process is back to the threads it had before the connection keeps one
// input's work from running into the next, and lets the leak check find the
// thread's own clean-up (OpenSSL frees its per-thread state when the thread
// ends) done.
void WaitForThreadsBelow(size_t before) {
  for (int i = 0; i < 2000 && ThreadCount() > before; ++i) ::usleep(500);
}

// The road's connections follow one another; see LoopbackTcpClient for why
// they all leave from one local port.
int ConnectHttp() {
  static fuzz::LoopbackTcpClient client(TheEmulator().HttpPort(), "the HTTP road");
  return client.Connect();
}

int ConnectLocal() { return fuzz::ConnectUnix(TheEmulator().PrimarySocketPath(), "the local road"); }

// How long a road may take to answer and close; well below the libFuzzer
// time limit of scripts/fuzz.sh, so that a road that hangs is reported as
// such, and well above what a loaded machine needs.
constexpr time_t kAnswerSeconds = 20;

// Sends the bytes on a connection made by connect, half-closes, and reads
// until the road closes.
Bytes OneConnection(int (*connect)(), const Bytes& bytes) {
  const size_t before = ThreadCount();
  const int fd = connect();
  const timeval timeout{kAnswerSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  transport::WriteExactly(fd, bytes.data(), bytes.size());  // the road may close early: its right
  ::shutdown(fd, SHUT_WR);
  Bytes reply;
  uint8_t chunk[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    FUZZ_CHECK(n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK),
               "the road neither finished its answer nor closed within %d s (%zu bytes so far)",
               static_cast<int>(kAnswerSeconds), reply.size());
    if (n <= 0) break;
    reply.insert(reply.end(), chunk, chunk + n);
  }
  ::close(fd);
  WaitForThreadsBelow(before);
  return reply;
}

// A request every road must still answer: the code-versions query.
Bytes CodeVersionsRequest() {
  Bytes request{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  base::StoreU32(&request[4], 0x0400001A);
  return request;
}

void CheckLocalReply(const Bytes& reply) {
  if (reply.empty()) return;  // closed without an answer
  base::ByteView view(reply.data(), reply.size());
  uint32_t count = 0;
  uint32_t status = 0;
  FUZZ_CHECK(view.U32At(0, &count) && view.U32At(4, &status) && count + 4u == reply.size() && count >= 4,
             "reply frame of %zu bytes announcing %u", reply.size(), count);
  FUZZ_CHECK(status <= 3, "provider status %u", status);
  if (status != 0) FUZZ_CHECK(count == 4, "a refusal with %u bytes after its status", count - 4);
}

void CheckHttpReply(const Bytes& reply) {
  if (reply.empty()) return;
  const std::string text(reply.begin(), reply.end());
  FUZZ_CHECK(text.rfind("HTTP/1.1 ", 0) == 0 || text.rfind("HTTP/1.0 ", 0) == 0, "reply starts %s",
             text.substr(0, 40).c_str());
}

// The local road must still serve a sound request; the HTTP road must still
// answer one with its challenge. Checked after the first input that went
// wrong and then after every 16th, since it costs two more connections.
void CheckStillServing() {
  static unsigned calls = 0;
  if (calls++ % 16 != 0) return;
  Bytes frame(transport::kLocalMethodName, transport::kLocalMethodName + sizeof transport::kLocalMethodName);
  Bytes escaped;
  const Bytes request = CodeVersionsRequest();
  transport::EscapeMessage(request.data(), request.size(), &escaped);
  frame.insert(frame.end(), escaped.begin(), escaped.end());
  Bytes stream(4);
  base::StoreU32(stream.data(), static_cast<uint32_t>(frame.size()));
  stream.insert(stream.end(), frame.begin(), frame.end());
  const Bytes local = OneConnection(ConnectLocal, stream);
  FUZZ_CHECK(local.size() > 8 && base::LoadU32(local.data() + 4) == 0,
             "the local road stopped serving: a reply of %zu bytes, provider status %u", local.size(),
             local.size() >= 8 ? base::LoadU32(local.data() + 4) : 0u);

  const std::string probe = "POST /StorageService HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  const Bytes http = OneConnection(ConnectHttp, Bytes(probe.begin(), probe.end()));
  FUZZ_CHECK(std::string(http.begin(), http.end()).rfind("HTTP/1.1 401", 0) == 0,
             "the HTTP road stopped serving: a reply of %zu bytes", http.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheEmulator();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t flags = in.U8();
  const base::ByteView rest = in.Rest();
  Bytes bytes(rest.data(), rest.data() + rest.size());
  TheEmulator().device().Log().Clear();

  if ((flags & kLocalChannel) != 0) {
    if ((flags & kAddCount) != 0) {
      Bytes count(4);
      base::StoreU32(count.data(), static_cast<uint32_t>(bytes.size()));
      bytes.insert(bytes.begin(), count.begin(), count.end());
    }
    const Bytes reply = OneConnection(ConnectLocal, bytes);
    FUZZ_TRACE("local channel, %zu bytes: reply of %zu", bytes.size(), reply.size());
    CheckLocalReply(reply);
    if (reply.size() < 8 || base::LoadU32(reply.data() + 4) != 0) CheckStillServing();
  } else {
    const Bytes reply = OneConnection(ConnectHttp, bytes);
    const std::string head(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(reply.size(), 12)));
    FUZZ_TRACE("HTTP, %zu bytes: reply of %zu (%s)", bytes.size(), reply.size(), head.c_str());
    CheckHttpReply(reply);
    if (head.rfind("HTTP/1.1 200", 0) != 0) CheckStillServing();
  }
  return 0;
}
