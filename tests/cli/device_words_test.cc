// kivo names kivo-device's statuses from its own copy of the emulator's
// table, so that the tool builds against the public interface alone. The
// copy must say what the emulator sends: same numbers, same names, same
// meanings, in the same order.
#include <gtest/gtest.h>

#include "device/statuses.h"
#include "device_words.h"

namespace kivo {
namespace {

TEST(DeviceWords, CopyOfTheEmulatorsStatusTableAgrees) {
  ASSERT_EQ(cli::kEmulatorStatuses.size(), device::kDeviceStatuses.size());
  for (size_t i = 0; i < device::kDeviceStatuses.size(); ++i) {
    const device::DeviceStatusInfo& theirs = device::kDeviceStatuses[i];
    const cli::EmulatorStatusWords& ours = cli::kEmulatorStatuses[i];
    EXPECT_EQ(ours.code, theirs.code) << i;
    EXPECT_STREQ(ours.name, theirs.name) << theirs.code;
    EXPECT_STREQ(ours.sentence, theirs.sentence) << theirs.code;
    const cli::EmulatorStatusWords* found = cli::FindEmulatorStatus(theirs.code);
    ASSERT_NE(found, nullptr) << theirs.code;
    EXPECT_EQ(found, &ours);
  }
  EXPECT_EQ(cli::FindEmulatorStatus(device::status::kSuccess), nullptr);
  EXPECT_EQ(cli::FindEmulatorStatus(device::status::kDeviceFailure + 1), nullptr);
}

}  // namespace
}  // namespace kivo
