// The password must not stay in this process's memory after a transaction:
// after a Basic exchange (the password travels merely encoded) and a Digest
// one, neither the password nor the Basic credentials are anywhere in the
// heap. The server runs in a child process so that its own copies of what it
// received cannot be mistaken for the library's.
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scripted_server.h"
#include "transport/curl_memory.h"
#include "transport_fixture.h"

namespace kivo::testing {
namespace {

constexpr char16_t kUser[] = u"hygiene-user";
constexpr char16_t kPassword[] = u"Zq8-unique-Secret-4711";

// Every writable private anonymous region and the heap, except the calling
// thread's stack: true when needle occurs in one of them.
bool InWritableMemory(const char* needle, size_t n) {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  const auto here = reinterpret_cast<uintptr_t>(&maps);
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    unsigned long offset = 0;
    char dev[16] = {};
    unsigned long inode = 0;
    char path[256] = {};
    const int fields = std::sscanf(line, "%lx-%lx %7s %lx %15s %lu %255s", &start, &end, perms, &offset, dev, &inode, path);
    if (fields < 6 || std::strncmp(perms, "rw-p", 4) != 0) continue;
    if (fields == 7 && std::strcmp(path, "[heap]") != 0) continue;  // file mappings and [stack]
    if (here >= start && here < end) continue;
    found = memmem(reinterpret_cast<void*>(start), end - start, needle, n) != nullptr;
  }
  std::fclose(maps);
  return found;
}

class SecretHygiene : public PreparedThread {};

TEST_F(SecretHygiene, NoCopyOfThePasswordOutlivesTheTransaction) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the scan reads memory that AddressSanitizer guards";
#endif
  ASSERT_TRUE(transport::WipingAllocatorInstalled());
  int portPipe[2];
  int donePipe[2];
  ASSERT_EQ(pipe(portPipe), 0);
  ASSERT_EQ(pipe(donePipe), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    {
      int count = 0;
      ScriptedServer server([&](const ScriptedRequest& q, size_t) {
        ++count;
        if (!q.Header("authorization").empty()) {
          return ScriptedServer::Http(200, ScriptedServer::ResponseEnvelope(0, "b2s="));
        }
        return ScriptedServer::Http(401, "", q.target == "/S.asmx"
                                                 ? "WWW-Authenticate: Basic realm=\"r\"\r\n"
                                                 : "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=auth\r\n");
      });
      const int port = server.port();
      if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(1);
      char c;
      if (read(donePipe[0], &c, 1) < 0) _exit(1);
    }
    _exit(0);
  }
  int port = 0;
  ASSERT_EQ(read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  const CallResult basic = Call((base + "/S.asmx").c_str(), kUser, kPassword, Bytes("req"));
  const CallResult digest = Call((base + "/StorageService").c_str(), kUser, kPassword, Bytes("req"));
  const CallResult again = Call((base + "/StorageService").c_str(), kUser, kPassword, Bytes("req"));
  (void)!write(donePipe[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(basic.result, kSuccess) << basic.networkError;
  ASSERT_EQ(digest.result, kSuccess) << digest.networkError;
  ASSERT_EQ(again.result, kSuccess) << again.networkError;

  // The needles are made on this stack, which the scan skips.
  char password[32];
  std::snprintf(password, sizeof password, "%s", "Zq8-unique-Secret-4711");
  // base64("hygiene-user:Zq8-unique-Secret-4711")
  char credentials[64];
  std::snprintf(credentials, sizeof credentials, "%s", "aHlnaWVuZS11c2VyOlpxOC11bmlxdWUtU2VjcmV0LTQ3MTE=");
  EXPECT_FALSE(InWritableMemory(password, std::strlen(password)));
  EXPECT_FALSE(InWritableMemory(credentials, 24));  // the first 24 characters suffice
  // The scan itself finds what is there.
  std::string planted = std::string("Zq8-unique-") + "Secret-4711" + std::string(64, 'x');
  EXPECT_TRUE(InWritableMemory(password, std::strlen(password)));
}

}  // namespace
}  // namespace kivo::testing
