// The device side of a measurement: an in-process emulator serving the roads
// of one kind, the counts of what its roads saw, and the operations that are
// measured, both through the library and as signed requests for the plain
// baselines.
//
// Two kinds of emulator are needed, one after the other: with Legacy Mode
// "False" a session registered at http(s)://127.0.0.1 stays on HTTP(S); with
// "True" registration moves it to the local channel. Both serve the local
// channel, which registration consults for every URL naming this machine.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "bench_support.h"
#include "emulator.h"
#include "plain_clients.h"

namespace kivo::bench {

enum class RoadKind { kHttp, kHttps, kLocal };
const char* RoadName(RoadKind road);

// The plain clients the library is compared with: libcurl, and the raw
// socket client, the floor.
enum class Baseline { kLibcurl, kRaw };
const char* BaselineName(Baseline baseline);

enum class Operation { kGetBytesAvailable, kGetBlockAttributes, kWriteChunk, kReadChunk };
const char* OperationName(Operation operation);

constexpr uint32_t kChunk = 4096;
constexpr uint32_t kBlockSize = 1u << 20;
constexpr char kUser[] = "admin";
constexpr char kPassword[] = "bench password";

// What the emulator's roads reported, by road: HTTP exchanges (401
// challenges among them) and the connections they came on; local-channel
// transactions.
struct RoadCounts {
  size_t httpExchanges = 0;
  size_t challenges = 0;
  size_t connections = 0;
  size_t localTransactions = 0;
};
inline void Add(const RoadCounts& more, RoadCounts* sum) {
  sum->httpExchanges += more.httpExchanges;
  sum->challenges += more.challenges;
  sum->connections += more.connections;
  sum->localTransactions += more.localTransactions;
}

class BenchDevice {
 public:
  // legacyMode false: HTTP, plus HTTPS when certificateFile is given (the
  // server certificate and key in one PEM file); true: sessions go local.
  BenchDevice(const Scratch& scratch, bool legacyMode, const std::string& certificateFile);
  BenchDevice(const BenchDevice&) = delete;
  BenchDevice& operator=(const BenchDevice&) = delete;

  // The URL a session of the road registers at.
  std::string RegistrationUrl(RoadKind road) const;
  // Registers a session for the calling (prepared) thread; fails the run on
  // an error. Different tags give different applications.
  ApplicationHandle Register(RoadKind road, const std::string& tag);
  // The block of 1 MiB the data operations of a session use.
  uint32_t AllocateBlock(ApplicationHandle handle);

  // A client of the road's baseline; caFile verifies HTTPS. The local
  // channel has one baseline, its raw socket client, whichever is asked for.
  std::unique_ptr<PlainClient> NewPlainClient(RoadKind road, Baseline baseline, const std::string& caFile) const;

  RoadCounts Counts();
  void ResetCounts();
  emulator::Emulator& emulator() { return *emulator_; }

 private:
  void Observe(const roads::CompletedRequest& request);

  std::mutex lock_;
  RoadCounts counts_;                 // guarded by lock_
  std::set<uint64_t> connectionIds_;  // guarded by lock_
  std::unique_ptr<emulator::Emulator> emulator_;
};

// Runs one operation through the library on the session's block; offset is a
// multiple of kChunk inside it. data is the source of writes (kBlockSize
// bytes), buffer the destination of reads (kChunk bytes).
void RunLibraryOperation(ApplicationHandle handle, Operation operation, uint32_t block, uint32_t offset,
                         const uint8_t* data, uint8_t* buffer);

// The request the library would send for the operation, signed with the
// session's next sequence number.
Bytes SignedOperation(ApplicationHandle handle, Operation operation, uint32_t block, uint32_t offset,
                      const uint8_t* data);

// Checks a baseline's response to the operation as the library does (frame,
// sequence number, digest, device status, size) and, for a read, copies its
// data to buffer (kChunk bytes); fails the run when it is refused.
void VerifyOperationResponse(ApplicationHandle handle, Operation operation, const Bytes& response, uint8_t* buffer);

}  // namespace kivo::bench
