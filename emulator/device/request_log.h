// The emulator's log of the requests it received, for tests and --verbose:
// one entry per request, with what the device decoded and what the road saw.
// Never holds a password, key or digest.
//
// The log is a ring of the newest entries: an emulator that serves for days
// must not grow with every request it ever answered.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kivo::device {

// Entries a log keeps unless told otherwise: far more than any test looks
// at, a few megabytes at most.
constexpr size_t kDefaultRequestLogEntries = 10000;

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
  // Keeps the newest `capacity` entries; 0 keeps none (a listener still
  // sees every entry).
  explicit RequestLog(size_t capacity = kDefaultRequestLogEntries) : capacity_(capacity) {}

  // Appends an entry, dropping the oldest when the log is full, and returns
  // its sequence number: 0 for the first entry after construction or
  // Clear(), counting on across dropped entries.
  size_t Append(const RequestLogEntry& entry);
  // Merges road fields into entry n (roads add what they know after the
  // device answered); no effect once entry n has been dropped.
  void Update(size_t n, const RequestLogEntry& roadFields);
  // The entries kept, oldest first.
  std::vector<RequestLogEntry> Snapshot() const;
  void Clear();
  size_t capacity() const { return capacity_; }
  // With a callback set, every appended entry is also handed to it (for
  // --verbose logging).
  void SetListener(void (*listener)(const RequestLogEntry&, void*), void* context);

 private:
  const size_t capacity_;
  mutable std::mutex lock_;
  std::deque<RequestLogEntry> entries_;  // guarded by lock_
  size_t first_ = 0;                     // sequence number of entries_.front(); guarded by lock_
  void (*listener_)(const RequestLogEntry&, void*) = nullptr;
  void* context_ = nullptr;
};

}  // namespace kivo::device
