// A stand-in for the device core that the road tests put behind the roads:
// it answers every request with a response header for the request's command
// followed by the request bytes themselves, so a test sees exactly what the
// road delivered. It logs like the real device (one entry per request, road
// fields from RoadInfo) and keeps a real FaultPlan.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "device/device.h"
#include "base/bytes.h"

namespace kivo::test {

class EchoDevice : public device::Device {
 public:
  std::vector<uint8_t> Handle(const uint8_t* request, size_t length, const device::RoadInfo& road) override {
    std::vector<uint8_t> response(24 + length, 0);
    base::ByteView view(request, length);
    uint32_t code = 0;
    view.U32At(4, &code);
    response[0] = 1;
    base::StoreU32(response.data() + 4, code | 0x00800000);
    base::StoreU32(response.data() + 8, static_cast<uint32_t>(length + 12));
    if (length != 0) std::copy(request, request + length, response.begin() + 24);
    device::RequestLogEntry entry;
    entry.road = RoadName(road.road);
    entry.path = road.endpointPath;
    entry.connectionId = road.connectionId;
    entry.authScheme = road.authScheme;
    entry.commandCode = code;
    entry.requestSize = static_cast<uint32_t>(length);
    entry.responseSize = static_cast<uint32_t>(response.size());
    road.logEntry = log_.Append(entry);
    ++handled_;
    return response;
  }
  void Reset() override { log_.Clear(); }
  const device::DeviceConfig& Config() const override { return config_; }
  device::RequestLog& Log() override { return log_; }
  device::FaultPlan& Faults() override { return faults_; }

  int handled() const { return handled_; }

  static const char* RoadName(device::Road road) {
    switch (road) {
      case device::Road::kHttp: return "http";
      case device::Road::kHttps: return "https";
      case device::Road::kLocalPrimary: return "local-primary";
      case device::Road::kLocalFallback: return "local-fallback";
    }
    return "";
  }

 private:
  device::DeviceConfig config_;
  device::RequestLog log_;
  device::FaultPlan faults_;
  std::atomic<int> handled_{0};
};

}  // namespace kivo::test
