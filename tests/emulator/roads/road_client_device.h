// A client-side stand-in that lets the device tests' DeviceClient (which
// builds and checks messages with the library's own protocol code) talk to
// a running emulator through a real road: its Handle sends the request with
// the curl program over SOAP, or through the local socket with the
// library's codec, and returns whatever came back.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "device/device.h"
#include "road_test_util.h"

namespace kivo::test {

class RoadClientDevice : public device::Device {
 public:
  using Sender = std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)>;
  explicit RoadClientDevice(Sender sender) : sender_(std::move(sender)) {}

  std::vector<uint8_t> Handle(const uint8_t* request, size_t length, const device::RoadInfo&) override {
    return sender_(std::vector<uint8_t>(request, request + length));
  }
  void Reset() override {}
  const device::DeviceConfig& Config() const override { return config_; }
  device::RequestLog& Log() override { return log_; }
  device::FaultPlan& Faults() override { return faults_; }

 private:
  Sender sender_;
  device::DeviceConfig config_;
  device::RequestLog log_;
  device::FaultPlan faults_;
};

// Posts each request with `curl --digest` to url; an empty answer when the
// exchange fails.
RoadClientDevice::Sender CurlSender(const TempDir& dir, const std::string& url, const std::string& user,
                                    const std::string& password, std::vector<std::string> extraArgs = {});

// One local-channel transaction per request, as the library makes it.
RoadClientDevice::Sender LocalSender(const std::string& socketPath);

}  // namespace kivo::test
