// The environment of the integrated-logon tests: the session environment of
// the API tests (settings, product UUID, local channel, library started)
// plus a realm of the test's own in which the user "alice" is logged on.
// The emulator offers Negotiate only and checks tickets with the service
// keytab; the road's principal gets its key once the road listens (its port
// is part of the name and known only then).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "api/session_env.h"
#include "kerberos/test_realm.h"
#include "temp_dir.h"

namespace kivo::testing {

class KerberosEnvironment : public SessionEnvironment {
 protected:
  void SetUp() override {
    const std::string missing = test::TestRealm::MissingTools();
    if (!missing.empty()) {
      GTEST_SKIP() << "needs MIT Kerberos' KDC and tools (packages krb5-kdc, krb5-admin-server, krb5-user); "
                   << "missing: " << missing;
    }
    SessionEnvironment::SetUp();
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    realm_ = test::TestRealm::Create(realmDir_.path(), &error);
    ASSERT_NE(realm_, nullptr) << error;
    userKeytab_ = realmDir_.File("alice.keytab");
    serviceKeytab_ = realmDir_.File("service.keytab");
    ASSERT_TRUE(realm_->AddPrincipal("alice", userKeytab_, &error)) << error;
    ASSERT_TRUE(realm_->Logon("alice", userKeytab_, &error)) << error;
    const double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::cout << "[kerberos] realm set-up " << total << " ms (database and KDC " << realm_->createMillis()
              << " ms, user principal and logon " << total - realm_->createMillis() << " ms)\n";
    RecordProperty("realm_setup_ms", std::to_string(static_cast<int>(total)));
    options_.authSchemes = roads::kAuthNegotiate;
    options_.keytab = serviceKeytab_;
  }

  void TearDown() override {
    SessionEnvironment::TearDown();
    realm_.reset();
  }

  // Starts emulator and library; the road's principal gets a key in the
  // service keytab unless the test arranges the keys itself.
  void StartWithServiceKey(bool addKey = true) {
    Start();
    if (addKey) {
      std::string error;
      ASSERT_TRUE(realm_->AddPrincipal(emulator_->ServicePrincipal(), serviceKeytab_, &error)) << error;
    }
  }

  // The road logs a refused request once its answer is out, so the client
  // can be done before the log is. Stopping the emulator joins its threads:
  // the log is then complete.
  std::vector<device::RequestLogEntry> SettledLog() {
    emulator_->Stop();
    return emulator_->device().Log().Snapshot();
  }

  // HTTP requests that carried a Negotiate answer, and the ones of them that
  // the emulator accepted.
  struct NegotiateCount {
    size_t answered = 0;
    size_t accepted = 0;
  };
  static NegotiateCount CountNegotiate(const std::vector<device::RequestLogEntry>& log) {
    NegotiateCount n;
    for (const auto& e : log) {
      if (e.road != "http" || e.authScheme != "Negotiate") continue;
      ++n.answered;
      if (e.httpStatus == 200) ++n.accepted;
    }
    return n;
  }

  uint32_t LastNetworkError() {
    uint32_t error = 0;
    KIVOLIB_GetLastNetworkError(nullptr, &error);
    return error;
  }

  test::TempDir realmDir_;
  std::unique_ptr<test::TestRealm> realm_;
  std::string userKeytab_;
  std::string serviceKeytab_;
};

}  // namespace kivo::testing
