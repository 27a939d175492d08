#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/clock.h"
#include "base/bytes.h"
#include "protocol/digest.h"
#include "protocol/framing.h"
#include "session_fixture.h"

namespace kivo::protocol {
namespace {

std::atomic<uint32_t> gNow{1000000};
uint32_t FakeClock() { return gNow.load(); }

class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetClockForTesting(&FakeClock); }
  void TearDown() override { platform::SetClockForTesting(nullptr); }
};

MessageBuffer Prefix(size_t parameterBytes = 0) {
  MessageBuffer b(kMaxMessageSize);
  b.AppendZeros(kRequestPrefixSize + parameterBytes);
  return b;
}

// A response for a session command, signed the way a device signs it.
std::vector<uint8_t> SignedResponse(const ApplicationSession& s, CommandIndex index, uint32_t status,
                                    size_t results, uint32_t echoed) {
  std::vector<uint8_t> r(24 + results + kMacSize, 0);
  r[0] = 1;
  base::StoreU32(&r[4], CommandTable[index].ResponseCode);
  base::StoreU32(&r[8], static_cast<uint32_t>(r.size() - 12));
  base::StoreU32(&r[16], echoed);
  base::StoreU32(&r[20], status);
  ComputeMac(s.Keys.ResponseKey, r.data(), r.size() - kMacSize, &r[r.size() - kMacSize]);
  return r;
}

TEST_F(FramingTest, UnregistrationRequestLayout) {
  ApplicationSession s = testing::MakeSession();
  s.LastRequestTime = gNow - 10;
  MessageBuffer b = Prefix();
  b.AppendU32(s.ApplicationId);
  ASSERT_EQ(BuildRequest(&s, command::kUnregisterApplication, b), kSuccess);
  ASSERT_EQ(b.size(), 36u);
  const uint8_t* p = b.data();
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(base::LoadU16(p + 2), 0);
  EXPECT_EQ(base::LoadU32(p + 4), 0x03000004u);
  EXPECT_EQ(base::LoadU32(p + 8), 24u);  // BodyLength from what was written, digest included
  EXPECT_EQ(p[12], 1);
  EXPECT_EQ(p[13], 3);
  EXPECT_EQ(base::LoadU32(p + 16), 2u);  // the session's number...
  EXPECT_EQ(s.SequenceNumber, 3u);  // ...consumed
  uint8_t mac[kMacSize];
  ComputeMac(s.Keys.RequestKey, p, 24, mac);  // digest input: the first 24 bytes
  EXPECT_EQ(std::vector<uint8_t>(mac, mac + kMacSize), std::vector<uint8_t>(p + 24, p + 36));
  EXPECT_EQ(s.LastRequestTime, gNow.load());
  EXPECT_EQ(s.LastNetworkError, 0u);
}

TEST_F(FramingTest, UnauthenticatedRequestWithoutSession) {
  MessageBuffer b = Prefix();
  ASSERT_EQ(BuildRequest(nullptr, command::kGetApiVersion, b), kSuccess);
  EXPECT_EQ(base::LoadU32(b.data() + 4), 0x0300001Cu);
  EXPECT_EQ(base::LoadU32(b.data() + 8), 8u);
  EXPECT_EQ(b.data()[13], 3);
  EXPECT_EQ(base::LoadU32(b.data() + 16), 0u);
}

TEST_F(FramingTest, SessionMinorAndNoSequenceForUnauthenticated) {
  ApplicationSession s = testing::MakeSession();
  s.ProtocolMinor = 2;
  MessageBuffer b = Prefix();
  ASSERT_EQ(BuildRequest(&s, command::kGetTimeoutValues, b), kSuccess);
  EXPECT_EQ(b.data()[13], 2);
  EXPECT_EQ(base::LoadU32(b.data() + 16), 0u);
  EXPECT_EQ(s.SequenceNumber, 2u);
}

TEST_F(FramingTest, IdleTimeoutBoundary) {
  struct Case {
    uint32_t idle;
    ResultCode expected;
  } cases[] = {{3600, kSuccess}, {3601, kSessionTimedOut}};
  for (const Case& c : cases) {
    ApplicationSession s = testing::MakeSession();
    s.LastRequestTime = gNow - c.idle;
    s.LastNetworkError = 77;
    MessageBuffer b = Prefix(4);
    EXPECT_EQ(BuildRequest(&s, command::kGetBytesAvailable, b), c.expected) << c.idle;
    EXPECT_EQ(s.LastNetworkError, 0u);
    EXPECT_EQ(s.SequenceNumber, c.expected == kSuccess ? 3u : 2u);
  }
  // Registration is never refused for idleness.
  ApplicationSession t = testing::MakeSession();
  t.LastRequestTime = gNow - 100000;
  MessageBuffer b = Prefix(4);
  EXPECT_NE(BuildRequest(&t, command::kRegisterApplication, b), kSessionTimedOut);
}

TEST_F(FramingTest, SizeLimitsAndSequenceConsumedOnRefusal) {
  constexpr uint32_t kWritten = 0;  // no stated size: the request is what was written
  struct Case {
    uint32_t maxMessageSize;
    size_t size;
    uint32_t expected;
    ResultCode result;
  } cases[] = {
      {4160, 4160, 4160, kSuccess},
      {4160, 4161, 4161, kInvalidParameter},
      {4160, 4161, 4160, kInternalError},  // the size mismatch wins
      {1000, 1001, 1001, kInvalidParameter},
      {1000, 1000, 1000, kSuccess},
      {4160, 4160, kWritten, kSuccess},
      {4160, 4161, kWritten, kInvalidParameter},
      {1000, 1001, kWritten, kInvalidParameter},
  };
  for (const Case& c : cases) {
    ApplicationSession s = testing::MakeSession();
    s.MaxMessageSize = c.maxMessageSize;
    uint32_t before = s.LastRequestTime = gNow - 1;
    MessageBuffer b = Prefix(c.size - kRequestPrefixSize - kMacSize);
    const ResultCode result = c.expected == kWritten ? BuildRequest(&s, command::kWriteBlock, b)
                                                     : BuildRequest(&s, command::kWriteBlock, c.expected, b);
    EXPECT_EQ(result, c.result) << c.size << " " << c.expected;
    EXPECT_EQ(s.SequenceNumber, 3u);
    EXPECT_EQ(s.LastRequestTime, c.result == kSuccess ? gNow.load() : before);
  }
}

// A builder that could not write its part (a name that does not convert)
// spoils the request: 4100 after the idle check, winning over the size
// limit, the sequence number consumed as for every refusal after it.
TEST_F(FramingTest, FailedBuilderIsRefused) {
  struct Case {
    const char* what;
    uint32_t idle;
    size_t parameterBytes;
    ResultCode result;
  } cases[] = {
      {"within the limit", 10, 4, kInternalError},
      {"above the limit", 10, 5000, kInternalError},
      {"idle session", 3601, 4, kSessionTimedOut},
  };
  for (const Case& c : cases) {
    ApplicationSession s = testing::MakeSession();
    const uint32_t before = s.LastRequestTime = gNow - c.idle;
    MessageBuffer b = Prefix(c.parameterBytes);
    b.MarkFailed();
    EXPECT_EQ(BuildRequest(&s, command::kSetBlockName, b), c.result) << c.what;
    EXPECT_EQ(s.SequenceNumber, c.result == kSessionTimedOut ? 2u : 3u) << c.what;
    EXPECT_EQ(s.LastRequestTime, before) << c.what;
  }
}

TEST_F(FramingTest, CheckResponseRefusesMalformedFrames) {
  ApplicationSession s = testing::MakeSession();
  s.SequenceNumber = 6;  // the request carried 5
  std::vector<uint8_t> good = SignedResponse(s, command::kGetBytesAvailable, 0, 4, 5);
  ASSERT_EQ(CheckResponse(&s, command::kGetBytesAvailable, 40, good.data(), 40), kSuccess);

  EXPECT_EQ(CheckResponse(&s, command::kGetBytesAvailable, 40, nullptr, 0), kGeneralFailure);

  std::vector<uint8_t> shortOne(23, 0);
  EXPECT_EQ(CheckResponse(nullptr, command::kGetApiVersion, 24, shortOne.data(), 23), kGeneralFailure);

  std::vector<uint8_t> badLength = good;
  base::StoreU32(&badLength[8], 27);
  base::StoreU32(&badLength[20], 9);  // a status does not rescue an inconsistent frame
  EXPECT_EQ(CheckResponse(&s, command::kGetBytesAvailable, 40, badLength.data(), 40), kGeneralFailure);

  std::vector<uint8_t> reserved = SignedResponse(s, command::kGetBytesAvailable, 0, 4, 5);
  reserved[2] = 1;
  EXPECT_EQ(CheckResponse(&s, command::kGetBytesAvailable, 40, reserved.data(), 40), kGeneralFailure);

  EXPECT_EQ(CheckResponse(&s, command::kGetAllocatedBlocks, 40, good.data(), 40), kGeneralFailure);
  // The header's version bytes are not checked.
  std::vector<uint8_t> major = good;
  major[0] = 7;
  major[13] = 9;
  ComputeMac(s.Keys.ResponseKey, major.data(), 28, &major[28]);
  EXPECT_EQ(CheckResponse(&s, command::kGetBytesAvailable, 40, major.data(), 40), kSuccess);
}

TEST_F(FramingTest, CheckResponseAuthentication) {
  ApplicationSession s = testing::MakeSession();
  s.SequenceNumber = 6;
  // Status 5 with a good digest beats the size check.
  std::vector<uint8_t> status = SignedResponse(s, command::kGetBytesAvailable, 5, 0, 5);
  EXPECT_EQ(CheckResponse(&s, command::kGetBytesAvailable, 44, status.data(), 36), 5u);

  std::vector<uint8_t> plusOne = SignedResponse(s, command::kGetBytesAvailable, 0, 8, 6);
  EXPECT_EQ(CheckResponse(&s, command::kGetBytesAvailable, 44, plusOne.data(), 44), kAuthenticationFailed);

  std::vector<uint8_t> flipped = SignedResponse(s, command::kGetBytesAvailable, 0, 8, 5);
  flipped.back() ^= 1;
  EXPECT_EQ(CheckResponse(&s, command::kGetBytesAvailable, 44, flipped.data(), 44), kAuthenticationFailed);

  // A response signed with the request key (keys swapped) fails.
  ApplicationSession swapped = s;
  std::memcpy(swapped.Keys.ResponseKey, s.Keys.RequestKey, kKeySize);
  std::vector<uint8_t> wrongKey = SignedResponse(swapped, command::kGetBytesAvailable, 0, 8, 5);
  EXPECT_EQ(CheckResponse(&s, command::kGetBytesAvailable, 44, wrongKey.data(), 44), kAuthenticationFailed);

  // Authenticated responses need 36 bytes.
  std::vector<uint8_t> tiny(24, 0);
  tiny[0] = 1;
  base::StoreU32(&tiny[4], 0x03800006);
  base::StoreU32(&tiny[8], 12);
  EXPECT_EQ(CheckResponse(&s, command::kGetBytesAvailable, 24, tiny.data(), 24), kGeneralFailure);

  // Size other than expected with status 0.
  std::vector<uint8_t> big = SignedResponse(s, command::kGetBytesAvailable, 0, 8, 5);
  EXPECT_EQ(CheckResponse(&s, command::kGetBytesAvailable, 40, big.data(), 44), kGeneralFailure);
}

TEST_F(FramingTest, UnauthenticatedAndRefusedModes) {
  std::vector<uint8_t> r(32, 0);
  r[0] = 1;
  base::StoreU32(&r[4], 0x0380001B);
  base::StoreU32(&r[8], 20);
  EXPECT_EQ(CheckResponse(nullptr, command::kGetTimeoutValues, 32, r.data(), 32), kSuccess);
  EXPECT_EQ(CheckResponse(nullptr, command::kGetTimeoutValues, 44, r.data(), 32), kGeneralFailure);

  std::vector<uint8_t> refused(24, 0);
  refused[0] = 1;
  base::StoreU32(&refused[4], 0x03800001);
  base::StoreU32(&refused[8], 12);
  EXPECT_EQ(CheckResponse(nullptr, command::kUnused1, 24, refused.data(), 24), kGeneralFailure);
}

TEST_F(FramingTest, DeviceInfoReply) {
  MessageBuffer b(12);
  BuildDeviceInfoRequest(0x04000001, b);
  ASSERT_EQ(b.size(), 12u);
  EXPECT_EQ(base::LoadU32(b.data() + 4), 0x04000001u);
  EXPECT_EQ(base::LoadU32(b.data() + 8), 0u);

  std::vector<uint8_t> r(20, 0);
  r[0] = 1;
  base::StoreU32(&r[4], 0x04800001);
  EXPECT_EQ(CheckDeviceInfoReply(0x04800001, r.data(), 20), kSuccess);
  EXPECT_EQ(CheckDeviceInfoReply(0x0480001A, r.data(), 20), kGeneralFailure);
  base::StoreU32(&r[12], 42);
  EXPECT_EQ(CheckDeviceInfoReply(0x0480001A, r.data(), 20), 42u);  // status first
  EXPECT_EQ(CheckDeviceInfoReply(0x04800001, r.data(), 15), kGeneralFailure);
}

}  // namespace
}  // namespace kivo::protocol
