// Local-target detection over the real resolver and interface list.
#include "transport/local_target.h"

#include <string>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "transport/http_transport.h"
#include "transport/soap_transaction.h"

namespace kivo::transport {
namespace {

TEST(LocalTarget, AnswersByHostAndForm) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {
      {"http://127.0.0.1:16992/StorageService", true},
      {"https://127.0.0.1:16993/StorageService", true},
      {"http://localhost:16992/StorageService", true},
      {"http://127.0.0.1/StorageService", false},  // no explicit port
      {"127.0.0.1:16992/StorageService", false},   // no scheme
      {"http://:16992/StorageService", false},     // empty host
      {"http://192.0.2.1:16992/StorageService", false},
      {"http://kivo-host.invalid:16992/StorageService", false},
      {"http://[::1]:16992/StorageService", false},  // only IPv4 counts
      // User information is not part of the host.
      {"http://user@127.0.0.1:16992/StorageService", true},
      {"https://user:secret@localhost:16993/StorageService", true},
      {"http://user@127.0.0.1/StorageService", false},  // still no explicit port
      {"http://127.0.0.1@192.0.2.1:16992/StorageService", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalTarget(c.url), c.local) << c.url;
  EXPECT_FALSE(IsLocalTarget(nullptr));
}

TEST(LocalTarget, CountsEveryInterfaceThatIsUp) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  int checked = 0;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    EXPECT_TRUE(IsLocalTarget(("http://" + std::string(text) + ":16992/StorageService").c_str())) << text;
    ++checked;
  }
  freeifaddrs(list);
  EXPECT_GT(checked, 0);
}

TEST(AsmxEndpoint, OnlyWhenTheFirstOccurrenceEndsTheUrl) {
  EXPECT_TRUE(IsAsmxUrl("http://h:1/Service.asmx"));
  EXPECT_FALSE(IsAsmxUrl("http://h:1/a.asmx/b.asmx"));
  EXPECT_FALSE(IsAsmxUrl("http://h:1/Service.asmxx"));
  EXPECT_FALSE(IsAsmxUrl("http://h:1/StorageService"));
  EXPECT_FALSE(IsAsmxUrl(nullptr));
}

TEST(NarrowCredential, Utf8CutAtACharacterBoundary) {
  char out[100];
  NarrowCredential(u"p\u00e4ss\u20ac\U0001F600", out, sizeof out);
  EXPECT_STREQ(out, "p\xc3\xa4ss\xe2\x82\xac\xf0\x9f\x98\x80");
  NarrowCredential(nullptr, out, sizeof out);
  EXPECT_STREQ(out, "");
  std::u16string longText(98, u'a');
  longText += u"\u00e4\u00e4";  // the first two-byte character no longer fits whole
  NarrowCredential(longText.c_str(), out, sizeof out);
  EXPECT_EQ(std::string(out), std::string(98, 'a'));
  const char16_t lone[] = {u'x', 0xD800, u'y', 0};
  NarrowCredential(lone, out, sizeof out);
  EXPECT_STREQ(out, "x\xef\xbf\xbdy");
}

}  // namespace
}  // namespace kivo::transport
