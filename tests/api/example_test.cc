// The C example program registers, asks for free space and unregisters
// against the real emulator.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "session_env.h"

namespace kivo {
namespace {

class ExampleTest : public testing::SessionEnvironment {};

TEST_F(ExampleTest, RegistersQueriesAndUnregisters) {
  Start();
  setenv("KIVO_USER", testing::kUser, 1);
  setenv("KIVO_PASSWORD", testing::kPassword, 1);
  const std::string command = std::string(KIVO_EXAMPLE_PROGRAM) + " " + emulator_->HttpUrl() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char line[256];
  while (fgets(line, sizeof line, pipe) != nullptr) output += line;
  int status = pclose(pipe);
  unsetenv("KIVO_PASSWORD");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("bytes available: " + std::to_string(options_.device.capacityBytes)), std::string::npos)
      << output;
  EXPECT_EQ(CountRequests(4), 1u);  // it unregistered
}

}  // namespace
}  // namespace kivo
