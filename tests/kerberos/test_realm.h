// A Kerberos realm of one test, on loopback: MIT's KDC with a database,
// krb5.conf and kdc.conf in the test's own directory, principals and
// keytabs made with kadmin.local, tickets with kinit. Nothing outside that
// directory is read or written (no /etc, no /var/tmp replay cache, no
// system keytab), no root is needed, and the KDC listens on 127.0.0.1 only.
//
// The realm points this process's Kerberos environment at itself
// (KRB5_CONFIG, KRB5_KDC_PROFILE, KRB5CCNAME, KRB5RCACHEDIR, KRB5_KTNAME,
// KRB5_CLIENT_KTNAME) and puts the previous values back when it goes away.
// Create it before any thread that uses Kerberos starts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kerberos/child_process.h"

namespace kivo::test {

class TestRealm {
 public:
  static constexpr const char* kRealm = "KIVO.TEST";

  // Empty when the tools are installed; otherwise names the missing ones
  // (for a skip message).
  static std::string MissingTools();

  // Creates the realm in dir (which must exist and be empty) and starts its
  // KDC on a free loopback port. Null with *error on failure.
  static std::unique_ptr<TestRealm> Create(const std::string& dir, std::string* error);
  ~TestRealm();  // stops the KDC, restores the environment
  TestRealm(const TestRealm&) = delete;
  TestRealm& operator=(const TestRealm&) = delete;

  // Adds the principal (e.g. "alice" or "HTTP/127.0.0.1:4711") with a random
  // key, unless it exists, and writes its current key to keytab (each call
  // makes a new key version; older keytabs then hold a stale key).
  bool AddPrincipal(const std::string& name, const std::string& keytab, std::string* error);
  // Gets a ticket-granting ticket for name from its keytab into ccache()
  // (replacing what the cache held).
  bool Logon(const std::string& name, const std::string& keytab, std::string* error);
  // The output of klist for ccache(): the tickets the user holds.
  std::string ListTickets();

  const std::string& dir() const { return dir_; }
  std::string ccache() const { return "FILE:" + dir_ + "/ccache"; }
  int kdcPort() const { return kdcPort_; }
  // Milliseconds that Create took (database and KDC start).
  double createMillis() const { return createMillis_; }

 private:
  TestRealm() = default;
  bool WriteProfiles(int port, std::string* error) const;
  bool StartKdc(std::string* error);
  bool Admin(const std::string& query, std::string* error);
  void SetEnvironment(const char* name, const std::string& value);

  std::string dir_;
  int kdcPort_ = 0;
  double createMillis_ = 0;
  ChildProcess kdc_;
  struct SavedVariable {
    std::string name;
    bool was = false;
    std::string value;
  };
  std::vector<SavedVariable> saved_;
};

}  // namespace kivo::test
