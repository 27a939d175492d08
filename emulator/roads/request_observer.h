// What a road reports once it has finished with one request, for the
// program's --verbose line and for anyone watching the emulator from
// outside. It carries sizes, statuses and times only: never a password, a
// key, a digest or message content.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kivo::roads {

struct CompletedRequest {
  std::string road;           // "http", "https", "local-primary", "local-fallback"
  std::string path;           // HTTP path; empty for the local channel
  uint64_t connectionId = 0;
  int httpStatus = 0;         // status sent; 0 for the local channel or when nothing was sent
  std::string authScheme;     // scheme of the request's Authorization header
  bool reachedDevice = false; // false: refused or faulted before the device saw it
  uint32_t commandCode = 0;   // from the request header, 0 when there was none
  uint32_t requestSize = 0;
  uint32_t responseSize = 0;
  uint32_t deviceStatus = 0;  // status field of the device's response
  uint32_t providerStatus = 0;// local channel: status of the reply frame
  std::string note;           // why a request ended early ("401", "fault drop", ...)
  uint64_t elapsedMicros = 0;
};

using RequestObserver = std::function<void(const CompletedRequest&)>;

}  // namespace kivo::roads
