// The one reading of a target URL in the library. The HTTP road hands URLs
// to libcurl, so they are read here by libcurl's own URL parser: the host
// and port the library reasons about (is this machine the target? does the
// URL name a port?) are exactly the ones the road connects to.
//
// Every scheme is read alike; which schemes a road accepts is the road's
// decision. User information ("user:password@") is split off and never
// taken for part of the host; an IPv6 host keeps its brackets in host and
// loses them in hostName.
#pragma once

#include <string>

#include "platform/result.h"

namespace kivo::transport {

struct Url {
  std::string scheme;    // lower case
  bool schemeKnown = false;  // libcurl itself handles the scheme (whether or not a road speaks it)
  std::string userInfo;  // "user" or "user:password"; empty when the URL has none
  std::string host;      // as the URL writes it, an IPv6 address in brackets
  std::string hostName;  // host without IPv6 brackets, for the resolver
  std::string port;      // as the URL writes it; empty when it names none
  std::string effectivePort;  // port, or the scheme's default ("80", "443"); may be empty
  std::string path;      // "/" when the URL has none
  std::string query;     // without '?'; empty when none
  std::string withoutUserInfo;  // the URL without user information, options and fragment
};

// Reads an absolute URL. 0 with *out filled; kInvalidParameter for a null
// or unreadable URL (no scheme, no host, a port out of range, ...);
// kInternalError when libcurl cannot be set up or runs out of memory. *out
// is left as it was on failure.
ResultCode ParseUrl(const char* text, Url* out);

}  // namespace kivo::transport
