// The local channel's provider: a Unix-domain stream socket (primary.sock or
// fallback.sock) in a provider directory, one transaction per connection:
// read one request frame, hand the unescaped request to the device, write
// one reply frame, close.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <sys/types.h>

#include "device/device.h"
#include "roads/request_observer.h"
#include "roads/server_threads.h"

namespace kivo::roads {

constexpr char kPrimarySocketName[] = "primary.sock";
constexpr char kFallbackSocketName[] = "fallback.sock";

struct LocalRoadConfig {
  std::string directory;          // created (mode 0755) when missing
  bool fallback = false;          // fallback.sock instead of primary.sock
  uint32_t receiveTimeoutMs = 30000;  // a client that never sends is dropped
  // The request frame must arrive whole within this time of the connection,
  // however steadily it trickles in. 0: no limit beyond receiveTimeoutMs
  // per receive.
  uint32_t requestDeadlineMs = 30000;
  size_t maxConnections = 1024;
  size_t maxConnectionsPerClient = 256;  // from one process (peer pid); 0: no limit
};

class LocalRoad {
 public:
  // Binds the socket (mode 0660; a stale socket file is replaced, a live
  // one or a non-socket file is an error) and starts serving. Null with
  // *error set on failure.
  static std::unique_ptr<LocalRoad> Start(const LocalRoadConfig& config, device::Device* device,
                                          RequestObserver observer, std::string* error);
  ~LocalRoad();
  LocalRoad(const LocalRoad&) = delete;
  LocalRoad& operator=(const LocalRoad&) = delete;

  // Stops accepting, ends every connection, joins every thread and removes
  // the socket file. Idempotent.
  void Stop();
  const std::string& SocketPath() const { return path_; }

 private:
  explicit LocalRoad(const LocalRoadConfig& config)
      : config_(config), connections_(config.maxConnections, config.maxConnectionsPerClient) {}
  void AcceptLoop();
  void Serve(int fd, uint64_t connectionId);
  const char* RoadName() const { return config_.fallback ? "local-fallback" : "local-primary"; }

  LocalRoadConfig config_;
  device::Device* device_ = nullptr;
  RequestObserver observer_;
  std::string path_;
  ino_t socketInode_ = 0;  // to remove only our own socket file at Stop
  int listenFd_ = -1;
  StopSignal stop_;
  ConnectionSet connections_;
  std::thread acceptThread_;
  bool stopped_ = false;
};

}  // namespace kivo::roads
