// Local-target detection: resolve the URL's host to IPv4 addresses and check
// that each of them belongs to an interface of this machine. Nothing is
// cached; both lists are built and dropped within one call.
#include "transport/local_target.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "transport/url.h"

namespace kivo::transport {

namespace {

bool ResolveIpv4(const std::string& host, std::vector<uint32_t>* out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* results = nullptr;
  if (getaddrinfo(host.c_str(), "80", &hints, &results) != 0) return false;
  for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in address;
    std::memcpy(&address, ai->ai_addr, sizeof address);
    const uint32_t a = address.sin_addr.s_addr;
    if (std::find(out->begin(), out->end(), a) == out->end()) out->push_back(a);
  }
  freeaddrinfo(results);
  return !out->empty();
}

// Addresses of interfaces that are up (a disconnected adapter does not make
// its address local), without 0.0.0.0.
bool LocalIpv4(std::vector<uint32_t>* out) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    sockaddr_in address;
    std::memcpy(&address, i->ifa_addr, sizeof address);
    if (address.sin_addr.s_addr != 0) out->push_back(address.sin_addr.s_addr);
  }
  freeifaddrs(list);
  return true;
}

}  // namespace

bool IsLocalTarget(const char* url) {
  Url parts;
  if (ParseUrl(url, &parts) != kSuccess || parts.port.empty()) return false;
  std::vector<uint32_t> resolved;
  std::vector<uint32_t> local;
  if (!ResolveIpv4(parts.hostName, &resolved) || !LocalIpv4(&local)) return false;
  std::sort(resolved.begin(), resolved.end());
  std::sort(local.begin(), local.end());
  return std::includes(local.begin(), local.end(), resolved.begin(), resolved.end());
}

}  // namespace kivo::transport
