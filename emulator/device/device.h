// The emulated device's storage service, independent of how requests reach
// it: every road (SOAP over HTTP or HTTPS, the local channel) hands one
// complete request message to Device::Handle and sends back the message it
// returns. Everything the device knows lives here; the roads only carry bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/faults.h"
#include "device/request_log.h"

namespace kivo::device {

// Limits and identity of the emulated device; all settable so that tests can
// reproduce any limit.
struct DeviceConfig {
  std::string stateFile;  // SQLite file; empty keeps the state in memory
  uint32_t capacityBytes = 1u << 20;
  uint32_t maxBlocks = 256;
  uint32_t maxBlockSize = 1u << 20;
  uint32_t maxGroups = 64;
  uint32_t maxMembersPerGroup = 4096;
  uint32_t writeEraseLimit = 100000;     // writes per block before refusal
  uint32_t localMaxMessageSize = 4160;   // answer of the maximum-size query
  uint32_t timeoutValue1 = 3600;         // idle timeout, seconds
  uint32_t timeoutValue2 = 600;
  uint8_t apiMajor = 1;
  uint8_t apiMinor = 3;
  bool wrapKeys = false;                 // send session keys AES-CTR wrapped
  // Live registrations kept per application; one more evicts the oldest,
  // whose client then gets answers it cannot authenticate. Every kivo run
  // registers with the same identity, so this bounds how many runs (and
  // programs sharing an identity) can work at once; at least 1.
  uint32_t maxRegistrationsPerApplication = 256;
  size_t requestLogEntries = kDefaultRequestLogEntries;  // newest entries Log() keeps; 0: none
  // Code-versions entries (Description, Version), in order.
  std::vector<std::pair<std::string, std::string>> codeVersions = {{"Legacy Mode", "False"}};
};

// Which road a request came by, for the log and for road-dependent faults.
enum class Road { kHttp, kHttps, kLocalPrimary, kLocalFallback };

struct RoadInfo {
  Road road = Road::kHttp;
  std::string endpointPath;  // HTTP path, e.g. "/StorageService"
  uint64_t connectionId = 0; // distinct per accepted connection
  std::string authScheme;    // scheme of the request's Authorization header, "" if none
  // Set by Handle: the number of the log entry it appended, so that the road
  // can add what happens afterwards (an HTTP status, a dropped connection).
  mutable size_t logEntry = 0;
};

class Device {
 public:
  virtual ~Device() = default;

  // Opens (creating when needed) the state and takes an exclusive lock on a
  // state file, so two emulators never share one. Null with *error set on
  // failure.
  static std::unique_ptr<Device> Open(const DeviceConfig& config, std::string* error);

  // Handles one request message and returns the response message. Never
  // throws; a request the device cannot even frame gets a response with a
  // documented status. Thread-safe: roads call it from many threads.
  virtual std::vector<uint8_t> Handle(const uint8_t* request, size_t length, const RoadInfo& road) = 0;

  // Empties the state (applications, blocks, groups) without a restart.
  virtual void Reset() = 0;

  virtual const DeviceConfig& Config() const = 0;
  virtual RequestLog& Log() = 0;
  virtual FaultPlan& Faults() = 0;
};

}  // namespace kivo::device
