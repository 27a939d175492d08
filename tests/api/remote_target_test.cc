// A truly remote target: the emulator listens inside a network namespace of
// the test's own, on an address that is not one of this machine's, reached
// through a veth pair. Traffic never leaves the machine. Needs root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "protocol/command_table.h"
#include "session_env.h"

namespace kivo {
namespace {

class RemoteTargetTest : public testing::SessionEnvironment {
 protected:
  void SetUp() override {
    testing::SessionEnvironment::SetUp();
    if (geteuid() != 0 || std::system("command -v ip >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs root and iproute2 to create a network namespace";
    }
    const unsigned id = static_cast<unsigned>(getpid());
    ns_ = "kivo-remote-" + std::to_string(id);
    hostSide_ = "kvh" + std::to_string(id % 100000);
    peerSide_ = "kvp" + std::to_string(id % 100000);
    const std::string subnet = "10.213." + std::to_string(id % 250) + ".";
    hostAddress_ = subnet + "1";
    remoteAddress_ = subnet + "2";
    const std::string script = "set -e; ip netns add " + ns_ + "; ip link add " + hostSide_ + " type veth peer name " +
                               peerSide_ + "; ip link set " + peerSide_ + " netns " + ns_ + "; ip addr add " +
                               hostAddress_ + "/30 dev " + hostSide_ + "; ip link set " + hostSide_ +
                               " up; ip netns exec " + ns_ + " ip addr add " + remoteAddress_ + "/30 dev " + peerSide_ +
                               "; ip netns exec " + ns_ + " ip link set " + peerSide_ + " up; ip netns exec " + ns_ +
                               " ip link set lo up";
    if (std::system(("sh -c '" + script + "' 2>/dev/null").c_str()) != 0) {
      Cleanup();
      GTEST_SKIP() << "this machine refuses network namespaces";
    }
    created_ = true;
  }
  void TearDown() override {
    testing::SessionEnvironment::TearDown();
    Cleanup();
  }
  void Cleanup() {
    if (ns_.empty()) return;
    (void)std::system(("ip link del " + hostSide_ + " 2>/dev/null; ip netns del " + ns_ + " 2>/dev/null").c_str());
  }

  bool created_ = false;
  std::string ns_, hostSide_, peerSide_, hostAddress_, remoteAddress_;
};

TEST_F(RemoteTargetTest, RegistrationAndSessionOverHttpDigest) {
  options_.listenAddress = remoteAddress_;
  options_.device.codeVersions = {{"Legacy Mode", "True"}};  // would divert a local URL; must not matter here
  Start("/var/run/netns/" + ns_);
  const std::string url = emulator_->HttpUrl();
  ASSERT_NE(url.find(remoteAddress_), std::string::npos) << url;

  testing::Identity id;
  ApplicationHandle h = nullptr;
  ASSERT_EQ(Register(&h, id, url), KIVOLIB_STATUS_SUCCESS);
  uint32_t available = 0, t1 = 0, t2 = 0;
  EXPECT_EQ(KIVOLIB_GetBytesAvailable(h, &available), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(KIVOLIB_GetTimeoutValues(h, &t1, &t2), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(KIVOLIB_UnregisterApplication(h), KIVOLIB_STATUS_SUCCESS);

  size_t local = 0, http = 0;
  for (const auto& e : emulator_->device().Log().Snapshot()) {
    if (e.road.rfind("local", 0) == 0) ++local;
    if (e.road == "http" && e.commandIndex == protocol::command::kRegisterApplication) ++http;
  }
  EXPECT_EQ(local, 0u);  // a remote URL never asks the local device
  EXPECT_EQ(http, 1u);
}

}  // namespace
}  // namespace kivo
