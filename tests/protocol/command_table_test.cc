#include <gtest/gtest.h>

#include "protocol/command_table.h"

namespace kivo::protocol {
namespace {

TEST(CommandTable, CodesAndModes) {
  ASSERT_EQ(CommandTable.size(), 31u);
  for (CommandIndex i = 0; i < 30; ++i) {
    EXPECT_EQ(CommandTable[i].RequestCode, 0x03000000u + i) << i;
    EXPECT_EQ(CommandTable[i].ResponseCode, 0x03800000u + i) << i;
  }
  EXPECT_EQ(CommandTable[30].RequestCode, 0x04000001u);
  EXPECT_EQ(CommandTable[30].ResponseCode, 0x04800001u);

  for (CommandIndex i = 0; i < 31; ++i) {
    AuthMode expected = AuthMode::kAuthenticated;
    if (i == 1 || i == 13) expected = AuthMode::kRefused;
    if (i == 27 || i == 28 || i == 30) expected = AuthMode::kNone;
    EXPECT_EQ(CommandTable[i].Mode, expected) << i;
  }
}

}  // namespace
}  // namespace kivo::protocol
