// Whether a target URL names the machine the library runs on. The HTTP
// transport then offers client certificates with the local-access usage, and
// registration may reach such a device through the local channel instead.
#pragma once

namespace kivo::transport {

// True when the URL's host resolves (IPv4) only to addresses of interfaces of
// this machine that are up, loopback included. The host is the one ParseUrl
// reads (user information is not part of it), and a URL without an explicit
// port is never local. Every failure on the way answers false: a target whose
// locality cannot be established counts as remote.
bool IsLocalTarget(const char* url);

}  // namespace kivo::transport
