// The kivo-device program with Kerberos: `--auth-schemes negotiate
// --keytab FILE` serves Negotiate without any password, announces the
// principal of its port, and takes the library's integrated logon.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "kerberos/kerberos_fixture.h"

namespace kivo::testing {
namespace {

// KEY=VALUE lines of the ready file, once it is there.
std::map<std::string, std::string> WaitForReadyFile(const std::string& path, test::ChildProcess& program) {
  std::map<std::string, std::string> values;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  struct stat st;
  while (::stat(path.c_str(), &st) != 0) {
    if (!program.Running() || std::chrono::steady_clock::now() > deadline) return values;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

class DeviceProgram : public KerberosEnvironment {};

TEST_F(DeviceProgram, ServesNegotiateFromItsKeytab) {
  // Nothing in the environment may stand in for the options under test.
  unsetenv("KIVO_DEVICE_PASSWORD");
  const std::string ready = realmDir_.File("ready");
  const std::string output = realmDir_.File("kivo-device.out");
  test::ChildProcess program;
  std::string error;
  ASSERT_TRUE(program.Start({KIVO_DEVICE_PROGRAM, "--http-port", "0", "--auth-schemes", "negotiate", "--keytab",
                             serviceKeytab_, "--provider-dir", providerDir_, "--ready-file", ready},
                            output, &error))
      << error;
  std::map<std::string, std::string> served = WaitForReadyFile(ready, program);
  ASSERT_FALSE(served["HTTP_URL"].empty()) << test::FileTail(output);
  const std::string url = served["HTTP_URL"];
  const std::string principal = served["HTTP_PRINCIPAL"];
  ASSERT_EQ(principal.compare(0, 5, "HTTP/"), 0) << principal;
  EXPECT_EQ(url, "http://" + principal.substr(5) + "/StorageService") << "host and port of the URL";
  ASSERT_TRUE(realm_->AddPrincipal(principal, serviceKeytab_, &error)) << error;

  uint32_t major = 2, minor = 0, revision = 0;
  ASSERT_EQ(KIVOLIB_Initialize(&major, &minor, &revision), KIVOLIB_STATUS_SUCCESS);
  ASSERT_EQ(KIVOLIB_InitializeCOMinThread(), KIVOLIB_STATUS_SUCCESS);
  TransportOptions kerberos{nullptr, nullptr, 1};
  ApiVersion version{0, 0};
  EXPECT_EQ(KIVOLIB_GetAPIVersionEx(&version, nullptr, nullptr, url.c_str(), &kerberos), KIVOLIB_STATUS_SUCCESS);
  EXPECT_NE(version.Major, 0);
  // The same program refuses a user name and password: it checks tickets.
  TransportOptions plain{nullptr, nullptr, 0};
  EXPECT_EQ(KIVOLIB_GetAPIVersionEx(&version, kUser16, kPassword16, url.c_str(), &plain),
            KIVOLIB_STATUS_NETWORK_FAILURE);

  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.Wait(10000), 0) << "a clean stop";
  EXPECT_NE(test::FileTail(output).find("Kerberos principal " + principal), std::string::npos)
      << test::FileTail(output);
}

}  // namespace
}  // namespace kivo::testing
