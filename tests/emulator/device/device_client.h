// A client of the emulated device built from the library's own protocol
// code: requests are assembled and signed by BuildRequest on a session
// record holding the keys of a real registration response, and answers are
// judged by CheckResponse. Device and library must therefore agree byte for
// byte for any test here to pass.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "platform/aes.h"
#include "platform/clock.h"
#include "base/bytes.h"
#include "protocol/command_table.h"
#include "protocol/digest.h"
#include "protocol/framing.h"
#include "protocol/message_buffer.h"
#include "protocol/session.h"
#include "protocol/wire_string.h"

namespace kivo::testing {

namespace cmd = protocol::command;

// A private directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kivo-device-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::unique_ptr<device::Device> OpenDevice(const device::DeviceConfig& config = {}) {
  std::string error;
  std::unique_ptr<device::Device> d = device::Device::Open(config, &error);
  EXPECT_TRUE(d) << error;
  return d;
}

inline device::RoadInfo TestRoad() {
  device::RoadInfo road;
  road.road = device::Road::kLocalPrimary;
  return road;
}

inline std::vector<uint8_t> Send(device::Device& d, const std::vector<uint8_t>& request) {
  return d.Handle(request.data(), request.size(), TestRoad());
}

inline uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t v = 0;
  base::ByteView(bytes.data(), bytes.size()).U32At(offset, &v);
  return v;
}

// Command parameters after the ApplicationId, assembled the way the library
// assembles them.
class Params {
 public:
  Params& U32(uint32_t v) {
    buffer_.AppendU32(v);
    return *this;
  }
  // A name as the library writes it: UTF-16 converted with WriteWireString.
  Params& Name(const std::u16string& text) {
    CountedString s;
    s.Length = static_cast<uint16_t>(text.size() * 2);
    s.MaximumLength = s.Length;
    s.Buffer = const_cast<char16_t*>(text.data());
    WriteWireString(buffer_, &s);
    return *this;
  }
  // A WireString of raw bytes, for names the library would never send.
  Params& RawName(const std::string& bytes) {
    buffer_.AppendU16(static_cast<uint16_t>(bytes.size()));
    buffer_.Append(bytes.data(), bytes.size());
    return *this;
  }
  Params& Bytes(const std::vector<uint8_t>& data) {
    buffer_.Append(data.data(), data.size());
    return *this;
  }
  const uint8_t* data() const { return buffer_.data(); }
  size_t size() const { return buffer_.size(); }

 private:
  protocol::MessageBuffer buffer_{64};
};

// Size a successful response of the command has, computed from the response
// as the library computes it.
inline uint32_t ExpectedResponseSize(protocol::CommandIndex index, const std::vector<uint8_t>& response) {
  const uint32_t size = static_cast<uint32_t>(response.size());
  switch (index) {
    case cmd::kRegisterApplication:
      return 120;
    case cmd::kGetRegisteredApplications:
    case cmd::kGetAllocatedBlocks:
    case cmd::kGetPermissionsGroups:
    case cmd::kGetPermissionsGroupMembers: {
      const uint64_t n = WordAt(response, 32);
      return size >= 36 && 48 + 4 * n == size ? size : 0;
    }
    case cmd::kGetApplicationAttributes:
    case cmd::kGetBlockAttributes:
    case cmd::kGetPermissionsGroupAttributes:
      return size;
    case cmd::kReadBlock: {
      const uint64_t n = WordAt(response, 28);
      return size >= 36 && 44 + n == size ? size : 0;
    }
    case cmd::kGetBytesAvailable:
    case cmd::kAllocateBlock:
    case cmd::kAddPermissionsGroup:
    case cmd::kGetBlockWriteEraseLimit:
      return 44;
    case cmd::kGetTimeoutValues:
      return 32;
    case cmd::kGetApiVersion:
      return 24;
    default:
      return 40;
  }
}

struct Identity {
  std::u16string s1 = u"Kivo test application";
  std::u16string s2 = u"Vendor";
  std::u16string s3 = u"1.0";
  uint8_t uuid[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
};

struct Reply {
  ResultCode result = 0;  // BuildRequest's refusal, else CheckResponse's answer
  std::vector<uint8_t> request;
  std::vector<uint8_t> response;
  uint32_t Word(size_t offset) const { return WordAt(response, offset); }
};

// Hooks into a registration request: before is applied before BuildRequest
// signs it, after once it is signed.
struct RegistrationTamper {
  std::function<void(protocol::MessageBuffer&)> before;
  std::function<void(std::vector<uint8_t>&)> after;
};

class DeviceClient {
 public:
  explicit DeviceClient(device::Device& d, Identity identity = Identity()) : device_(d), identity_(identity) {
    std::memset(&session_, 0, sizeof session_);
  }

  // Registers as the library does and installs the keys of the answer
  // (unwrapped when the counter block is not zero). Returns CheckResponse's
  // result.
  ResultCode Register(const RegistrationTamper& tamper = {}) {
    protocol::ApplicationSession tmpl;
    std::memset(&tmpl, 0, sizeof tmpl);
    tmpl.SequenceNumber = 1;
    tmpl.MaxMessageSize = protocol::kMaxMessageSize;
    tmpl.ProtocolMinor = 3;
    CountedString ids[3];
    const std::u16string* texts[3] = {&identity_.s1, &identity_.s2, &identity_.s3};
    uint32_t expected = 90;
    for (int i = 0; i < 3; ++i) {
      ids[i].Length = ids[i].MaximumLength = static_cast<uint16_t>(texts[i]->size() * 2);
      ids[i].Buffer = const_cast<char16_t*>(texts[i]->data());
      expected += protocol::Utf8Length(&ids[i]);
    }
    protocol::RegistrationKeys keys;
    EXPECT_EQ(protocol::DeriveRegistrationKeys(identity_.uuid, &ids[0], &ids[1], &ids[2], &keys), kSuccess);
    tmpl.Keys = keys.InitialKeys;

    protocol::MessageBuffer buffer(protocol::kMaxMessageSize);
    buffer.AppendZeros(20);
    for (int i = 0; i < 4; ++i) buffer.AppendU32(1);
    buffer.Append(keys.ApplicationFingerprint, sizeof keys.ApplicationFingerprint);
    buffer.Append(identity_.uuid, sizeof identity_.uuid);
    for (const CountedString& s : ids) protocol::WriteWireString(buffer, &s);
    if (tamper.before) tamper.before(buffer);
    lastRegistration_ = Reply();
    lastRegistration_.result = protocol::BuildRequest(&tmpl, cmd::kRegisterApplication, expected, buffer);
    if (lastRegistration_.result != 0) return lastRegistration_.result;
    lastRegistration_.request.assign(buffer.data(), buffer.data() + buffer.size());
    if (tamper.after) tamper.after(lastRegistration_.request);
    lastRegistration_.response = Send(device_, lastRegistration_.request);
    const std::vector<uint8_t>& r = lastRegistration_.response;
    lastRegistration_.result = protocol::CheckResponse(&tmpl, cmd::kRegisterApplication, 120, r.data(),
                                                       static_cast<uint32_t>(r.size()));
    if (lastRegistration_.result != 0) return lastRegistration_.result;

    uint8_t counter[16];
    uint8_t sessionKeys[40];
    std::memcpy(counter, r.data() + 52, sizeof counter);
    std::memcpy(sessionKeys, r.data() + 68, sizeof sessionKeys);
    wrapped_ = false;
    for (uint8_t b : counter) wrapped_ = wrapped_ || b != 0;
    if (wrapped_) platform::UnwrapSessionKeys(keys.KeyProtectionKey, counter, sessionKeys, sizeof sessionKeys);
    session_ = tmpl;
    std::memcpy(session_.Keys.RequestKey, sessionKeys, 20);
    std::memcpy(session_.Keys.ResponseKey, sessionKeys + 20, 20);
    session_.ApplicationId = WordAt(r, 28);
    session_.IdleTimeout = protocol::kDefaultIdleTimeout;
    session_.SecondTimeout = protocol::kDefaultSecondTimeout;
    return 0;
  }

  // One exchange of command index with the given parameters.
  Reply Call(protocol::CommandIndex index, const Params& params = Params()) {
    const bool authenticated = protocol::CommandTable[index].Mode == protocol::AuthMode::kAuthenticated;
    protocol::MessageBuffer buffer(protocol::kMaxMessageSize);
    buffer.AppendZeros(20);
    if (authenticated) buffer.AppendU32(session_.ApplicationId);
    buffer.Append(params.data(), params.size());
    const uint32_t expected = static_cast<uint32_t>(buffer.size() + (authenticated ? protocol::kMacSize : 0));
    Reply reply;
    reply.result = protocol::BuildRequest(&session_, index, expected, buffer);
    if (reply.result != 0) return reply;
    reply.request.assign(buffer.data(), buffer.data() + buffer.size());
    reply.response = Send(device_, reply.request);
    reply.result = protocol::CheckResponse(&session_, index, ExpectedResponseSize(index, reply.response),
                                           reply.response.data(), static_cast<uint32_t>(reply.response.size()));
    return reply;
  }

  // Sends bytes as they are and judges the answer as an answer to index
  // (the session's sequence number is not advanced).
  Reply Resend(protocol::CommandIndex index, const std::vector<uint8_t>& request, uint32_t sequenceAnswered) {
    Reply reply;
    reply.request = request;
    reply.response = Send(device_, request);
    protocol::ApplicationSession judge = session_;
    judge.SequenceNumber = sequenceAnswered + 1;
    reply.result = protocol::CheckResponse(&judge, index, ExpectedResponseSize(index, reply.response),
                                           reply.response.data(), static_cast<uint32_t>(reply.response.size()));
    return reply;
  }

  // Convenience wrappers for the commands most tests need.
  uint32_t Allocate(uint32_t size, uint32_t visibility = 0, const std::u16string& name = u"block") {
    Reply r = Call(cmd::kAllocateBlock, Params().U32(size).U32(visibility).Name(name));
    EXPECT_EQ(r.result, 0u);
    return r.result == 0 ? r.Word(28) : 0;
  }
  ResultCode Write(uint32_t block, uint32_t offset, const std::vector<uint8_t>& data) {
    return Call(cmd::kWriteBlock, Params().U32(block).U32(offset).U32(static_cast<uint32_t>(data.size())).Bytes(data))
        .result;
  }
  // Reads one chunk; *data receives the bytes on success.
  ResultCode Read(uint32_t block, uint32_t offset, uint32_t length, std::vector<uint8_t>* data) {
    Reply r = Call(cmd::kReadBlock, Params().U32(block).U32(offset).U32(length));
    if (r.result == 0 && data != nullptr) {
      data->assign(r.response.begin() + 32, r.response.begin() + 32 + r.Word(28));
    }
    return r.result;
  }
  // The entries of a list response.
  static std::vector<uint32_t> Entries(const Reply& r) {
    std::vector<uint32_t> out;
    if (r.result != 0) return out;
    for (uint32_t i = 0; i < r.Word(32); ++i) out.push_back(r.Word(36 + 4 * i));
    return out;
  }

  protocol::ApplicationSession& session() { return session_; }
  uint32_t id() const { return session_.ApplicationId; }
  bool keysWereWrapped() const { return wrapped_; }
  const Reply& lastRegistration() const { return lastRegistration_; }

 private:
  device::Device& device_;
  Identity identity_;
  protocol::ApplicationSession session_;
  Reply lastRegistration_;
  bool wrapped_ = false;
};

inline Identity OtherIdentity(const std::u16string& name) {
  Identity id;
  id.s1 = name;
  return id;
}

}  // namespace kivo::testing
