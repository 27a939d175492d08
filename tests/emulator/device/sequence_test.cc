// Sequence numbers: each registration accepts only numbers above the last
// one it accepted; gaps are fine, replays and older numbers are refused with
// a signed answer.
#include "device/statuses.h"
#include "device_client.h"

namespace kivo::testing {
namespace {

TEST(DeviceSequence, ReplaysAndOlderNumbersAreRefusedGapsAccepted) {
  auto d = OpenDevice();
  DeviceClient client(*d);
  ASSERT_EQ(client.Register(), 0u);

  Reply first = client.Call(cmd::kGetBytesAvailable);
  ASSERT_EQ(first.result, 0u);
  const uint32_t used = WordAt(first.request, 16);
  EXPECT_EQ(used, 2u);
  // The same bytes again: refused, and the refusal is signed and echoes the
  // replayed number.
  Reply replay = client.Resend(cmd::kGetBytesAvailable, first.request, used);
  EXPECT_EQ(replay.result, device::status::kSequenceReplayed);

  // A client skips numbers when it refuses a request locally.
  client.session().SequenceNumber += 10;
  Reply skipped = client.Call(cmd::kGetBytesAvailable);
  EXPECT_EQ(skipped.result, 0u);

  // A number between the first and the skipped one is older than the last
  // accepted.
  client.session().SequenceNumber = used + 3;
  EXPECT_EQ(client.Call(cmd::kGetBytesAvailable).result, device::status::kSequenceReplayed);
}

TEST(DeviceSequence, RefusedCommandStillUsesItsNumber) {
  auto d = OpenDevice();
  DeviceClient client(*d);
  ASSERT_EQ(client.Register(), 0u);
  Reply refused = client.Call(cmd::kDeallocateBlock, Params().U32(12345));
  ASSERT_EQ(refused.result, device::status::kUnknownBlock);
  Reply again = client.Resend(cmd::kDeallocateBlock, refused.request, WordAt(refused.request, 16));
  EXPECT_EQ(again.result, device::status::kSequenceReplayed);
}

TEST(DeviceSequence, EachRegistrationCountsItsOwnNumbers) {
  auto d = OpenDevice();
  DeviceClient a(*d), b(*d);  // one application, two registrations
  ASSERT_EQ(a.Register(), 0u);
  ASSERT_EQ(b.Register(), 0u);
  a.session().SequenceNumber = 1000;
  ASSERT_EQ(a.Call(cmd::kGetBytesAvailable).result, 0u);
  // b's numbers are still low, and accepted.
  EXPECT_EQ(b.Call(cmd::kGetBytesAvailable).result, 0u);
}

}  // namespace
}  // namespace kivo::testing
