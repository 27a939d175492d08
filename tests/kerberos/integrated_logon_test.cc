// Integrated logon end to end: the library with useKerberos 1 against the
// emulator offering Negotiate only, with tickets from a real KDC of the
// test's own. Shows that a whole session runs on the user's ticket with no
// user name or password anywhere, that the principal asked for carries the
// port, and that each missing piece (ticket, service key, principal) fails
// the call with the network failure and HTTP error 22.
#include <gtest/gtest.h>

#include <vector>

#include "kerberos/kerberos_fixture.h"

namespace kivo::testing {
namespace {

class IntegratedLogon : public KerberosEnvironment {
 protected:
  TransportOptions kerberos_{nullptr, nullptr, 1};
};

TEST_F(IntegratedLogon, WholeSessionOnTheUsersTicket) {
  StartWithServiceKey();
  Identity id;
  ApplicationHandle h = nullptr;
  ASSERT_EQ(Register(&h, id, emulator_->HttpUrl(), nullptr, nullptr, &kerberos_), KIVOLIB_STATUS_SUCCESS);
  auto* session = protocol::FromHandle(h);
  EXPECT_EQ(session->UserName, nullptr);
  EXPECT_EQ(session->ProtectedPassword, nullptr);

  std::u16string nameText = u"kerberos-block";
  CountedString name = Identity::Counted(nameText);
  uint32_t block = 0;
  ASSERT_EQ(KIVOLIB_AllocateBlock(h, 256, 0, &name, &block), KIVOLIB_STATUS_SUCCESS);
  std::vector<uint8_t> data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  uint32_t written = 0;
  ASSERT_EQ(KIVOLIB_WriteBlock(h, block, 16, static_cast<uint32_t>(data.size()), &written, data.data()),
            KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(written, data.size());
  std::vector<uint8_t> back(data.size());
  uint32_t read = 0;
  ASSERT_EQ(KIVOLIB_ReadBlock(h, block, 16, static_cast<uint32_t>(back.size()), &read, back.data()),
            KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(read, back.size());
  EXPECT_EQ(back, data);
  EXPECT_EQ(KIVOLIB_DeallocateBlock(h, block), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(KIVOLIB_UnregisterApplication(h), KIVOLIB_STATUS_SUCCESS);

  // Every request the device answered came with a Negotiate answer; the
  // only others are the unauthenticated first tries the road challenged. No
  // request carried a scheme with a user name in it (Digest, Basic).
  size_t answered = 0;
  for (const auto& e : SettledLog()) {
    if (e.road != "http") continue;
    if (e.commandIndex != 0xFFFFFFFFu) {
      EXPECT_EQ(e.authScheme, "Negotiate") << "command " << e.commandIndex;
      EXPECT_EQ(e.httpStatus, 200);
      ++answered;
    } else {
      EXPECT_EQ(e.authScheme, "") << "a refused answer";
      EXPECT_EQ(e.httpStatus, 401);
    }
  }
  EXPECT_GE(answered, 6u);  // version, registration, allocate, write, read, free, unregister

  // The client asked the KDC for the principal with the port.
  const std::string tickets = realm_->ListTickets();
  EXPECT_NE(tickets.find(emulator_->ServicePrincipal() + "@" + test::TestRealm::kRealm), std::string::npos)
      << tickets;
}

TEST_F(IntegratedLogon, PrincipalWithoutThePortIsNotEnough) {
  // The realm and the keytab know the service only as HTTP/127.0.0.1, the
  // name a client that leaves out the port would ask for.
  StartWithServiceKey(false);
  std::string error;
  ASSERT_TRUE(realm_->AddPrincipal("HTTP/127.0.0.1", serviceKeytab_, &error)) << error;
  Identity id;
  ApplicationHandle h = nullptr;
  EXPECT_EQ(Register(&h, id, emulator_->HttpUrl(), nullptr, nullptr, &kerberos_), KIVOLIB_STATUS_NETWORK_FAILURE);
  EXPECT_EQ(LastNetworkError(), 22u);
  // No ticket, so no token: the one request was the unauthenticated first
  // try, whose log entry cannot show a Negotiate answer even when late.
  EXPECT_EQ(CountNegotiate(emulator_->device().Log().Snapshot()).answered, 0u);

  // With the port-carrying principal the same call goes through.
  ASSERT_TRUE(realm_->AddPrincipal(emulator_->ServicePrincipal(), serviceKeytab_, &error)) << error;
  ASSERT_EQ(Register(&h, id, emulator_->HttpUrl(), nullptr, nullptr, &kerberos_), KIVOLIB_STATUS_SUCCESS);
  EXPECT_EQ(KIVOLIB_UnregisterApplication(h), KIVOLIB_STATUS_SUCCESS);
  EXPECT_GT(CountNegotiate(SettledLog()).accepted, 0u);
}

TEST_F(IntegratedLogon, FailsWithoutATicket) {
  StartWithServiceKey();
  setenv("KRB5CCNAME", ("FILE:" + realmDir_.File("no-such-ccache")).c_str(), 1);
  Identity id;
  ApplicationHandle h = nullptr;
  EXPECT_EQ(Register(&h, id, emulator_->HttpUrl(), nullptr, nullptr, &kerberos_), KIVOLIB_STATUS_NETWORK_FAILURE);
  EXPECT_EQ(LastNetworkError(), 22u);
  EXPECT_EQ(SessionCount(), 0u);
  EXPECT_EQ(CountNegotiate(SettledLog()).answered, 0u);
}

TEST_F(IntegratedLogon, FailsWhenTheDeviceCannotOpenTheTicket) {
  // The realm has the road's principal, but its key went to another keytab:
  // the client gets a ticket and sends it, the device refuses it.
  StartWithServiceKey(false);
  std::string error;
  ASSERT_TRUE(realm_->AddPrincipal(emulator_->ServicePrincipal(), realmDir_.File("elsewhere.keytab"), &error))
      << error;
  Identity id;
  ApplicationHandle h = nullptr;
  EXPECT_EQ(Register(&h, id, emulator_->HttpUrl(), nullptr, nullptr, &kerberos_), KIVOLIB_STATUS_NETWORK_FAILURE);
  EXPECT_EQ(LastNetworkError(), 22u);
  const NegotiateCount n = CountNegotiate(SettledLog());
  EXPECT_EQ(n.answered, 2u) << "three attempts: the challenged first, then two answers";
  EXPECT_EQ(n.accepted, 0u);
}

}  // namespace
}  // namespace kivo::testing
