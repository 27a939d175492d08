// Block and group tests against the real emulator, once per road:
//
//   device core  the library's road seam hands each request straight to the
//                emulator's device core (no transport in between);
//   http         SOAP over HTTP with Digest authentication, on loopback;
//   local        the local channel's Unix socket (the device in legacy mode).
//
// Each test registers one application for real and reads what the device saw
// from its request log; faults are injected through the device's fault plan.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/session_env.h"
#include "device/device.h"
#include "device/faults.h"
#include "device/request_log.h"
#include "protocol/session.h"
#include "storage/session_harness.h"

namespace kivo::testing {

enum class Peer { kDeviceCore, kHttp, kLocal };

inline std::string PeerName(const ::testing::TestParamInfo<Peer>& info) {
  switch (info.param) {
    case Peer::kDeviceCore:
      return "DeviceCore";
    case Peer::kHttp:
      return "Http";
    case Peer::kLocal:
      return "Local";
  }
  return "Unknown";
}

#define KIVO_ON_EVERY_PEER(Fixture)                                                                            \
  INSTANTIATE_TEST_SUITE_P(Roads, Fixture,                                                                     \
                           ::testing::Values(::kivo::testing::Peer::kDeviceCore, ::kivo::testing::Peer::kHttp, \
                                             ::kivo::testing::Peer::kLocal),                                   \
                           ::kivo::testing::PeerName)

// Counted UTF-16 text that stays alive as long as the object.
struct Name {
  explicit Name(std::u16string s) : text(std::move(s)) {}
  CountedString counted() {
    return CountedString{static_cast<uint16_t>(text.size() * 2), static_cast<uint16_t>(text.size() * 2),
                         text.empty() ? nullptr : &text[0]};
  }
  std::u16string text;
};

class PeerTest : public SessionEnvironment, public ::testing::WithParamInterface<Peer> {
 protected:
  // Starts the emulator and registers one application over the test's road.
  void StartPeer() {
    if (GetParam() == Peer::kLocal) options_.device.codeVersions = {{"Legacy Mode", "True"}};
    Start();
    if (HasFatalFailure()) return;
    if (GetParam() == Peer::kDeviceCore) {
      device::Device* core = &emulator_->device();
      TestRoad::Get().Install([core](const Bytes& request) {
        device::RoadInfo road;
        road.road = device::Road::kLocalPrimary;
        return core->Handle(request.data(), request.size(), road);
      });
    }
    ASSERT_EQ(Register(&handle_, identity_, emulator_->HttpUrl()), KIVOLIB_STATUS_SUCCESS);
    ASSERT_EQ(protocol::FromHandle(handle_)->TargetUrl == nullptr, GetParam() == Peer::kLocal);
    device().Log().Clear();
  }

  void TearDown() override {
    if (emulator_) device().Log().SetListener(nullptr, nullptr);
    // Shut-down still unregisters over the test's road, so the road goes last.
    SessionEnvironment::TearDown();
    TestRoad::Get().Uninstall();
  }

  device::Device& device() { return emulator_->device(); }
  protocol::ApplicationSession* session() { return protocol::FromHandle(handle_); }

  // What the device received for one command, oldest first.
  std::vector<device::RequestLogEntry> Logged(uint32_t commandIndex) {
    std::vector<device::RequestLogEntry> out;
    for (auto& e : device().Log().Snapshot()) {
      if (e.commandIndex == commandIndex) out.push_back(e);
    }
    return out;
  }
  size_t LoggedCount() { return device().Log().Snapshot().size(); }

  // Allocates a block of size bytes (the emulator's first allocation
  // parameter), visibility 0.
  uint32_t Allocate(uint32_t size, const std::u16string& name = u"block") {
    Name n(name);
    CountedString counted = n.counted();
    uint32_t block = 0;
    EXPECT_EQ(KIVOLIB_AllocateBlock(handle_, size, 0, &counted, &block), KIVOLIB_STATUS_SUCCESS);
    return block;
  }

  // The caller's name buffer against a device name of 6 ASCII characters (12
  // bytes of UTF-16): none (Length 0) and 10 bytes give 4104 after the
  // exchange with Length unchanged, 12 bytes succeed. query(name) runs the
  // attribute query with name in its record, checks the record's other
  // fields, copies the record's name back and returns the result.
  template <typename Query>
  void CheckNameBuffers(Query query) {
    struct Case {
      bool buffer;
      uint16_t maximum;
      uint32_t expected;
      uint16_t length;  // afterwards
    };
    for (const Case& c : {Case{false, 0, KIVOLIB_STATUS_BUFFER_TOO_SMALL, 0},
                          Case{true, 10, KIVOLIB_STATUS_BUFFER_TOO_SMALL, 4}, Case{true, 12, 0, 12}}) {
      SCOPED_TRACE(c.maximum);
      char16_t text[8] = {u'z'};
      CountedString name{static_cast<uint16_t>(c.buffer ? 4 : 0), c.maximum, c.buffer ? text : nullptr};
      const size_t before = LoggedCount();
      EXPECT_EQ(query(name), c.expected);
      EXPECT_EQ(LoggedCount(), before + 1);
      EXPECT_EQ(name.Length, c.length);
      EXPECT_EQ(std::u16string(text, c.expected == 0 ? 6 : 1), c.expected == 0 ? u"abcdef" : u"z");
    }
  }

  Identity identity_;
  ApplicationHandle handle_ = nullptr;
};

}  // namespace kivo::testing
