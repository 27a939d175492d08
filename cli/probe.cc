// The reachability probe behind the explanation of a failed HTTP exchange:
// "nothing listens there" and "it listens, so the exchange itself was
// refused" call for different fixes, and the transport reports both as one
// number. The probe opens one TCP connection to the host and port the user
// named, with a short timeout, and closes it at once.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "explain.h"

namespace kivo::cli {
namespace {

constexpr int kProbeTimeoutMs = 2000;

struct HostPort {
  std::string host;
  std::string port;
};

bool SplitUrl(const std::string& url, HostPort* out) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const std::string schemeName = url.substr(0, scheme);
  size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    out->host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else {
    const size_t colon = authority.rfind(':');
    out->host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (port.empty()) port = schemeName == "https" ? "443" : "80";
  out->port = port;
  return !out->host.empty();
}

// 0 when connected, else the errno of the failure (ETIMEDOUT for no answer).
int ConnectOnce(const addrinfo* ai) {
  const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return errno;
  int error = 0;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = poll(&p, 1, kProbeTimeoutMs);
      if (ready <= 0) {
        error = ETIMEDOUT;
      } else {
        socklen_t len = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
      }
    }
  }
  close(fd);
  return error;
}

}  // namespace

std::string ProbeReachability(const std::string& url) {
  HostPort hp;
  if (!SplitUrl(url, &hp)) return "";
  const std::string where = hp.host + ":" + hp.port;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &list) != 0 || list == nullptr) {
    return "The host name " + hp.host + " does not resolve: check the URL.";
  }
  int error = ECONNREFUSED;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    error = ConnectOnce(ai);
    if (error == 0) break;
  }
  freeaddrinfo(list);
  if (error == 0) {
    return "Something accepts connections at " + where +
           ", so the connection can be made and the exchange failed after it: the server there may not be a "
           "storage service (check the port, and https against http).";
  }
  return "Nothing answers at " + where + " (" + std::strerror(error) +
         "): is the device (or kivo-device) running there, and is the port right?";
}

}  // namespace kivo::cli
