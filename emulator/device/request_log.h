// The emulator's log of the requests it received, for tests and --verbose:
// one entry per request, with what the device decoded and what the road saw.
// Never holds a password, key or digest.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kivo::device {

struct RequestLogEntry {
  // Filled by the road.
  std::string road;            // "http", "https", "local-primary", "local-fallback"
  std::string path;            // HTTP path
  uint64_t connectionId = 0;
  int httpStatus = 0;          // HTTP status sent (200, 401, ...); 0 for the local channel
  std::string authScheme;      // scheme of the request's Authorization header, "" if none
  // Filled by the device (absent for a request refused before it reached it).
  uint32_t commandIndex = 0xFFFFFFFF;  // CommandTable index, kCodeVersionsIndex (31), or 0xFFFFFFFF
  uint32_t commandCode = 0;
  uint32_t requestSize = 0;
  uint32_t responseSize = 0;
  uint32_t status = 0;                 // device status put in the response
  std::map<std::string, uint32_t> params;  // decoded parameters, e.g. "offset", "length"
  std::string detail;  // why the device failed, when its state store did (DEVICE_FAILURE)
};

class RequestLog {
 public:
  // Appends an entry and returns its sequence number in the log.
  size_t Append(const RequestLogEntry& entry);
  // Merges road fields into entry n (roads add what they know after the
  // device answered).
  void Update(size_t n, const RequestLogEntry& roadFields);
  std::vector<RequestLogEntry> Snapshot() const;
  void Clear();
  // With a callback set, every appended entry is also handed to it (for
  // --verbose logging).
  void SetListener(void (*listener)(const RequestLogEntry&, void*), void* context);

 private:
  mutable std::mutex lock_;
  std::vector<RequestLogEntry> entries_;
  void (*listener_)(const RequestLogEntry&, void*) = nullptr;
  void* context_ = nullptr;
};

}  // namespace kivo::device
