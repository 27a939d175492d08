// The emulator of a measurement and the measured operations.
#include "bench_device.h"

#include <cstring>

#include "protocol/command_table.h"
#include "protocol/framing.h"
#include "protocol/standard_exchange.h"
#include "protocol/session.h"

namespace kivo::bench {

namespace command = protocol::command;

const char* RoadName(RoadKind road) {
  switch (road) {
    case RoadKind::kHttp:
      return "HTTP Digest";
    case RoadKind::kHttps:
      return "HTTPS Digest";
    default:
      return "local channel";
  }
}

const char* BaselineName(Baseline baseline) { return baseline == Baseline::kRaw ? "raw" : "libcurl"; }

const char* OperationName(Operation operation) {
  switch (operation) {
    case Operation::kGetBytesAvailable:
      return "GetBytesAvailable";
    case Operation::kGetBlockAttributes:
      return "GetBlockAttributes";
    case Operation::kWriteChunk:
      return "WriteBlock 4 KiB";
    default:
      return "ReadBlock 4 KiB";
  }
}

BenchDevice::BenchDevice(const Scratch& scratch, bool legacyMode, const std::string& certificateFile) {
  emulator::EmulatorOptions options;
  options.user = kUser;
  options.password = kPassword;
  options.providerDir = scratch.Provider();
  options.device.capacityBytes = 64u << 20;
  options.device.maxBlocks = 1024;
  options.device.writeEraseLimit = 0xFFFFFFFFu;
  options.device.codeVersions = {{"Legacy Mode", legacyMode ? "True" : "False"}};
  if (!certificateFile.empty()) {
    options.enableHttps = true;
    options.serverCertificate = certificateFile;
  }
  options.observer = [this](const roads::CompletedRequest& r) { Observe(r); };
  std::string error;
  emulator_ = emulator::Emulator::Start(options, &error);
  if (!emulator_) Fail("emulator: " + error);
}

void BenchDevice::Observe(const roads::CompletedRequest& r) {
  std::lock_guard<std::mutex> guard(lock_);
  if (r.road == "http" || r.road == "https") {
    ++counts_.httpExchanges;
    if (r.httpStatus == 401) ++counts_.challenges;
    if (connectionIds_.insert(r.connectionId).second) ++counts_.connections;
  } else {
    ++counts_.localTransactions;
  }
}

RoadCounts BenchDevice::Counts() {
  std::lock_guard<std::mutex> guard(lock_);
  return counts_;
}

void BenchDevice::ResetCounts() {
  std::lock_guard<std::mutex> guard(lock_);
  counts_ = RoadCounts();
  connectionIds_.clear();
}

std::string BenchDevice::RegistrationUrl(RoadKind road) const {
  return road == RoadKind::kHttps ? emulator_->HttpsUrl() : emulator_->HttpUrl();
}

ApplicationHandle BenchDevice::Register(RoadKind road, const std::string& tag) {
  static const std::u16string user(kUser, kUser + sizeof kUser - 1);
  static const std::u16string password(kPassword, kPassword + sizeof kPassword - 1);
  Identity identity(tag);
  ApplicationHandle handle = nullptr;
  const std::string url = RegistrationUrl(road);
  Check(KIVOLIB_RegisterApplicationEx(&handle, user.c_str(), password.c_str(), url.c_str(), nullptr,
                                      identity.id1(), identity.id2(), identity.id3(), nullptr),
        "KIVOLIB_RegisterApplicationEx");
  // Registration at a URL of this machine goes local exactly when the
  // device is in legacy mode: make sure the road is the one intended.
  const bool local = protocol::FromHandle(handle)->TargetUrl == nullptr;
  if (local != (road == RoadKind::kLocal)) Fail(std::string("registration did not take the ") + RoadName(road));
  return handle;
}

uint32_t BenchDevice::AllocateBlock(ApplicationHandle handle) {
  std::u16string name = u"bench";
  CountedString counted = Counted(name);
  uint32_t block = 0;
  Check(KIVOLIB_AllocateBlock(handle, kBlockSize, 0, &counted, &block), "KIVOLIB_AllocateBlock");
  return block;
}

std::unique_ptr<PlainClient> BenchDevice::NewPlainClient(RoadKind road, Baseline baseline,
                                                         const std::string& caFile) const {
  if (road == RoadKind::kLocal) return std::make_unique<SocketClient>(emulator_->PrimarySocketPath());
  const std::string ca = road == RoadKind::kHttps ? caFile : std::string();
  if (baseline == Baseline::kRaw) return std::make_unique<RawClient>(RegistrationUrl(road), kUser, kPassword, ca);
  return std::make_unique<CurlClient>(RegistrationUrl(road), kUser, kPassword, ca);
}

void RunLibraryOperation(ApplicationHandle handle, Operation operation, uint32_t block, uint32_t offset,
                         const uint8_t* data, uint8_t* buffer) {
  uint32_t count = 0;
  switch (operation) {
    case Operation::kGetBytesAvailable:
      Check(KIVOLIB_GetBytesAvailable(handle, &count), "KIVOLIB_GetBytesAvailable");
      return;
    case Operation::kGetBlockAttributes: {
      char16_t name[32];
      BlockAttributes attributes{};
      attributes.BlockName = CountedString{0, sizeof name, name};
      BlockAttributes* record = &attributes;
      Check(KIVOLIB_GetBlockAttributes(handle, block, &record), "KIVOLIB_GetBlockAttributes");
      return;
    }
    case Operation::kWriteChunk:
      Check(KIVOLIB_WriteBlock(handle, block, offset, kChunk, &count, data + offset), "KIVOLIB_WriteBlock");
      if (count != kChunk) Fail("short write");
      return;
    case Operation::kReadChunk:
      Check(KIVOLIB_ReadBlock(handle, block, offset, kChunk, &count, buffer), "KIVOLIB_ReadBlock");
      if (count != kChunk) Fail("short read");
      return;
  }
}

Bytes SignedOperation(ApplicationHandle handle, Operation operation, uint32_t block, uint32_t offset,
                      const uint8_t* data) {
  using protocol::RequestLayout;
  switch (operation) {
    case Operation::kGetBytesAvailable:
      return SignedRequest(handle, command::kGetBytesAvailable, RequestLayout());
    case Operation::kGetBlockAttributes:
      return SignedRequest(handle, command::kGetBlockAttributes, RequestLayout(block));
    case Operation::kWriteChunk:
      return SignedRequest(handle, command::kWriteBlock,
                           RequestLayout(block, offset, kChunk).WithData(data + offset, kChunk));
    default:
      return SignedRequest(handle, command::kReadBlock, RequestLayout(block, offset, kChunk));
  }
}

void VerifyOperationResponse(ApplicationHandle handle, Operation operation, const Bytes& response, uint8_t* buffer) {
  using protocol::CommandIndex;
  const protocol::ApplicationSession* session = protocol::FromHandle(handle);
  const base::ByteView view(response.data(), response.size());
  const auto size = static_cast<uint32_t>(response.size());
  CommandIndex index = command::kGetBytesAvailable;
  uint32_t expected = protocol::kResponseFraming + 4;
  switch (operation) {
    case Operation::kGetBytesAvailable:
      break;
    case Operation::kGetBlockAttributes:
      index = command::kGetBlockAttributes;
      expected = size;  // an attribute record is taken at its received size
      break;
    case Operation::kWriteChunk:
      index = command::kWriteBlock;
      expected = protocol::kResponseFraming;
      break;
    case Operation::kReadChunk:
      index = command::kReadBlock;
      expected = protocol::DataResponseSize(view);
      break;
  }
  Check(protocol::CheckResponse(session, index, expected, response.data(), size), "a baseline's response");
  if (operation == Operation::kReadChunk && !view.CopyOut(protocol::kResultsOffset + 4, buffer, kChunk)) {
    Fail("a baseline's read response is short");
  }
}

}  // namespace kivo::bench
