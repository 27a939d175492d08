// Many emulated devices in one process: a fleet of Emulator objects, each a
// complete device (its own state, registrations, blocks, faults and roads),
// so that tools acting on hundreds of devices can be tested without
// hardware. kivo-device runs a fleet of one unless --devices is given.
//
//   FleetOptions options;
//   options.base = ...;               // what every device shares
//   options.devices = 20;             // on 127.0.1.1 ... 127.0.1.20
//   options.base.listenAddress = "127.0.1.1";
//   std::string error;
//   auto fleet = Fleet::Start(options, &error);   // null on failure
//   fleet->at(3).HttpUrl();                       // the fourth device
//
// Device i (1-based) listens either on its own address, counted up from the
// first one (every device on the same ports), or, with portPerDevice, on
// the one address and on ports counted up from the first ones. Port 0 gives
// each road a free port. Only device 1 serves the local channel: a machine
// has one local device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/faults.h"
#include "emulator.h"

namespace kivo::emulator {

// A fault for the devices first..last (1-based, inclusive); last is
// kAllDevices for "*".
struct FleetFault {
  static constexpr uint32_t kAllDevices = 0xFFFFFFFF;
  uint32_t first = 1;
  uint32_t last = 1;
  device::Fault fault;
};

// A fault's count that is never used up.
constexpr uint32_t kUnlimitedFaultCount = 0xFFFFFFFF;

// "SEL:KIND[=VALUE][xCOUNT]": SEL is a device number, a range I-J or "*";
// KIND a fault in kebab case (status=CODE, broken-digest, wrong-sequence,
// wrong-size=BYTES, short-read=BYTES, delay=MS, drop, http-status=CODE,
// soap-fault, soap-status=CODE); xCOUNT limits it to COUNT requests (the
// default is every request). False with *error naming what is wrong.
bool ParseFleetFault(const std::string& text, FleetFault* out, std::string* error);

// `count` IPv4 addresses counted up from `first`, passing over those whose
// last byte is 0 or 255 so that each looks like an ordinary host; an
// address of 127.0.0.0/8 keeps the count inside it. False with *error when
// `first` is no IPv4 address, ends in .0 or .255, or the count runs off
// the end.
bool CountAddresses(const std::string& first, size_t count, std::vector<std::string>* out, std::string* error);

// The listen addresses of a --listen-list file: one numeric address per
// line; blank lines and lines starting with '#' are passed over. False
// with *error on an unreadable file or a line that is no address (the line
// is named by its number, never echoed).
bool ReadListenList(const std::string& path, std::vector<std::string>* out, std::string* error);

// "device-0001.db": the state file of device i (1-based) in the state
// directory.
std::string StateFileName(size_t index);

struct FleetOptions {
  // What every device shares; device 1 uses it as it is (but for the
  // address, ports and state file worked out below).
  EmulatorOptions base;
  size_t devices = 1;
  // false: device i on address i (counted from base.listenAddress, or the
  // listenList), all on base's ports. true: all on base.listenAddress, on
  // ports counted up from base's (0: each a free port).
  bool portPerDevice = false;
  std::vector<std::string> listenList;  // explicit addresses, one per device
  // Each device's state in STATE_DIR/device-NNNN.db (the directory is made
  // 0700 when missing); empty: base.device.stateFile for a fleet of one,
  // memory otherwise.
  std::string stateDir;
  std::vector<FleetFault> faults;
};

class Fleet {
 public:
  // Starts every device; null with *error set (naming the device) when one
  // fails, and then nothing is left running.
  static std::unique_ptr<Fleet> Start(const FleetOptions& options, std::string* error);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Stops every device's roads and joins their threads; idempotent.
  void Stop();
  // Empties every device's state (SIGUSR1); queued faults stay.
  void Reset();
  // Empties every device's request log.
  void ClearLogs();

  size_t size() const { return devices_.size(); }
  Emulator& at(size_t index) { return *devices_.at(index); }
  const Emulator& at(size_t index) const { return *devices_.at(index); }

  // The ready file's lines: device 1's keys as a single device writes them
  // (HTTP_URL=, HTTPS_URL=, principals, sockets), then DEVICES=N and
  // DEVICE_<i>_HTTP_URL= / DEVICE_<i>_HTTPS_URL= for every device, then
  // PID=.
  std::string ReadyContent(long pid) const;
  // One URL per device and line: HTTP, or HTTPS when only HTTPS is served.
  std::string UrlList() const;
  // What the program prints on stdout: every URL for one device, the first
  // and the last for many.
  std::string Summary() const;
  // The service manager's status line.
  std::string Status() const;

 private:
  Fleet() = default;
  std::vector<std::unique_ptr<Emulator>> devices_;
};

// Writes content to a temporary name beside path and renames it, so that a
// reader never sees half of it.
bool WriteFileAtomically(const std::string& path, const std::string& content);

}  // namespace kivo::emulator
