// The library's one reading of a URL: what the HTTP road connects to is what
// local-target detection and the port check reason about.
#include "transport/url.h"

#include <gtest/gtest.h>

#include "api/target.h"

namespace kivo::transport {
namespace {

TEST(Url, SplitsAsTheRoadConnects) {
  struct Case {
    const char* text;
    const char* userInfo;
    const char* host;
    const char* hostName;
    const char* port;
    const char* effectivePort;
    const char* path;
    const char* withoutUserInfo;
    bool schemeKnown = true;  // by libcurl, whether or not a road speaks it
  } cases[] = {
      {"http://127.0.0.1:16992/StorageService", "", "127.0.0.1", "127.0.0.1", "16992", "16992", "/StorageService",
       "http://127.0.0.1:16992/StorageService"},
      {"http://user:secret@host:1/x?a=1#frag", "user:secret", "host", "host", "1", "1", "/x",
       "http://host:1/x?a=1"},
      {"https://[::1]:16993/", "", "[::1]", "::1", "16993", "16993", "/", "https://[::1]:16993/"},
      {"https://host", "", "host", "host", "", "443", "/", "https://host/"},
      {"http://host/a:b", "", "host", "host", "", "80", "/a:b", "http://host/a:b"},  // a colon in the path
      {"ftp://host:21/x", "", "host", "host", "21", "21", "/x", "ftp://host:21/x"},
      {"foo://host:1/x", "", "host", "host", "1", "1", "/x", "foo://host:1/x", false},
  };
  for (const Case& c : cases) {
    Url url;
    ASSERT_EQ(ParseUrl(c.text, &url), kSuccess) << c.text;
    EXPECT_EQ(url.userInfo, c.userInfo) << c.text;
    EXPECT_EQ(url.host, c.host) << c.text;
    EXPECT_EQ(url.hostName, c.hostName) << c.text;
    EXPECT_EQ(url.port, c.port) << c.text;
    EXPECT_EQ(url.effectivePort, c.effectivePort) << c.text;
    EXPECT_EQ(url.path, c.path) << c.text;
    EXPECT_EQ(url.withoutUserInfo, c.withoutUserInfo) << c.text;
    EXPECT_EQ(url.schemeKnown, c.schemeKnown) << c.text;
    // The version query and registration ask for an explicit port in the
    // same reading.
    EXPECT_EQ(api::HasExplicitPort(c.text), url.port[0] != '\0') << c.text;
  }
}

TEST(Url, RefusesWhatCannotBeRead) {
  Url untouched;
  untouched.host = "kept";
  for (const char* text : {"", "127.0.0.1:16992/StorageService", "http://", "http://:16992/StorageService",
                           "http://127.0.0.1:99999/StorageService"}) {
    EXPECT_EQ(ParseUrl(text, &untouched), kInvalidParameter) << text;
  }
  EXPECT_EQ(ParseUrl(nullptr, &untouched), kInvalidParameter);
  EXPECT_EQ(untouched.host, "kept");
}

// The version query and registration refuse a URL without an explicit port.
// The rule is textual: a ':' after the first "://", not directly after it.
// Where libcurl reads the URL, that ':' must also be a port's; a URL it
// cannot read passes, for the road to fail as a network failure.
TEST(Url, ExplicitPortAsTheCallsAskForIt) {
  struct Case {
    const char* text;
    bool hasPort;
  } cases[] = {
      {"http://127.0.0.1:16992/StorageService", true},
      {"https://user@host:16993/x", true},
      {"http://[::1]:16992/x", true},
      {"http://127.0.0.1/StorageService", false},
      {"http://:16992/StorageService", false},  // ':' directly after "://"
      {"http:/h:16992/", false},                // no "://"
      {"127.0.0.1:16992/StorageService", false},
      {"", false},
      {"http://", false},
      // A ':' that names no port.
      {"http://u:pw@h/", false},
      {"http://h/p:1", false},
      {"http://[::1]/x", false},
      {"http://h:/x", false},
      // Not readable by libcurl: the textual rule alone.
      {"http://h:99999/x", true},
      {"http://h:16992/a b", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api::HasExplicitPort(c.text), c.hasPort) << c.text;
  }
  EXPECT_FALSE(api::HasExplicitPort(nullptr));
}

}  // namespace
}  // namespace kivo::transport
