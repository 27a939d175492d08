// The test realm: profiles, database, KDC and principals.
#include "kerberos/test_realm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <openssl/rand.h>

namespace kivo::test {

namespace {

const char* const kTools[] = {"krb5kdc", "kdb5_util", "kadmin.local", "kinit", "klist"};

// A loopback port that was free a moment ago. The KDC cannot be told to
// pick one itself, so a port taken in between makes Create try another.
int PickLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool Connects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// A fresh master key for the database: it only ever protects this
// directory's database, which goes away with the test.
std::string RandomKey() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

}  // namespace

std::string TestRealm::MissingTools() {
  std::string missing;
  for (const char* tool : kTools) {
    if (FindProgram(tool).empty()) missing += (missing.empty() ? "" : ", ") + std::string(tool);
  }
  return missing;
}

void TestRealm::SetEnvironment(const char* name, const std::string& value) {
  const char* old = std::getenv(name);
  saved_.push_back(SavedVariable{name, old != nullptr, old != nullptr ? old : ""});
  ::setenv(name, value.c_str(), 1);
}

bool TestRealm::WriteProfiles(int port, std::string* error) const {
  const std::string p = std::to_string(port);
  // Names are used exactly as given: no DNS for realms or KDCs, no reverse
  // lookup or canonicalisation of host names, so the client's
  // "HTTP/127.0.0.1:<port>" is the principal it asks for. TCP (the
  // preference limit of one byte), to the one loopback address the KDC
  // listens on. The default keytabs and cache lie in this directory, so
  // nothing of the machine's own is ever used.
  const std::string krb5 =
      "[libdefaults]\n"
      " default_realm = " + std::string(kRealm) + "\n"
      " dns_lookup_kdc = false\n"
      " dns_lookup_realm = false\n"
      " dns_canonicalize_hostname = false\n"
      " rdns = false\n"
      " qualify_shortname = \"\"\n"
      " udp_preference_limit = 1\n"
      " default_ccache_name = " + ccache() + "\n"
      " default_keytab_name = FILE:" + dir_ + "/default.keytab\n"
      " default_client_keytab_name = FILE:" + dir_ + "/client.keytab\n"
      "[realms]\n"
      " " + kRealm + " = {\n"
      "  kdc = 127.0.0.1:" + p + "\n"
      " }\n";
  const std::string kdc =
      "[kdcdefaults]\n"
      " kdc_listen = 127.0.0.1:" + p + "\n"
      " kdc_tcp_listen = 127.0.0.1:" + p + "\n"
      "[realms]\n"
      " " + kRealm + " = {\n"
      "  database_name = " + dir_ + "/db/principal\n"
      "  key_stash_file = " + dir_ + "/db/stash\n"
      "  acl_file = " + dir_ + "/db/kadm5.acl\n"
      "  max_life = 1h\n"
      "  master_key_type = aes256-cts-hmac-sha1-96\n"
      "  supported_enctypes = aes256-cts-hmac-sha1-96:normal\n"
      " }\n"
      "[logging]\n"
      " kdc = FILE:" + dir_ + "/kdc.log\n"
      " admin_server = FILE:" + dir_ + "/kadmin.log\n"
      " default = FILE:" + dir_ + "/krb5.log\n";
  if (!WriteText(dir_ + "/krb5.conf", krb5) || !WriteText(dir_ + "/kdc.conf", kdc)) {
    *error = "cannot write the realm's profiles in " + dir_;
    return false;
  }
  return true;
}

bool TestRealm::StartKdc(std::string* error) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = PickLoopbackPort();
    if (port == 0 || !WriteProfiles(port, error)) continue;
    // -n: stays in the foreground, so the test owns the process.
    if (!kdc_.Start({FindProgram("krb5kdc"), "-n", "-r", kRealm}, dir_ + "/krb5kdc.out", error)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (kdc_.Running() && !Connects(port) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (kdc_.Running() && Connects(port)) {
      kdcPort_ = port;
      return true;
    }
    kdc_.Stop();  // the port was taken, or the KDC failed: try another port
  }
  *error = "the KDC did not start:\n" + FileTail(dir_ + "/krb5kdc.out") + FileTail(dir_ + "/kdc.log");
  return false;
}

std::unique_ptr<TestRealm> TestRealm::Create(const std::string& dir, std::string* error) {
  const std::string missing = MissingTools();
  if (!missing.empty()) {
    *error = "Kerberos tools missing: " + missing;
    return nullptr;
  }
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<TestRealm> realm(new TestRealm());
  realm->dir_ = dir;
  if (::mkdir((dir + "/db").c_str(), 0700) != 0) {
    *error = "cannot create " + dir + "/db";
    return nullptr;
  }
  realm->SetEnvironment("KRB5_CONFIG", dir + "/krb5.conf");
  realm->SetEnvironment("KRB5_KDC_PROFILE", dir + "/kdc.conf");
  realm->SetEnvironment("KRB5CCNAME", realm->ccache());
  realm->SetEnvironment("KRB5RCACHEDIR", dir);
  realm->SetEnvironment("KRB5_KTNAME", "FILE:" + dir + "/default.keytab");
  realm->SetEnvironment("KRB5_CLIENT_KTNAME", "FILE:" + dir + "/client.keytab");
  // The database needs the profiles; the port in them is settled when the
  // KDC starts.
  if (!realm->WriteProfiles(0, error)) return nullptr;
  const std::string masterKey = RandomKey();
  if (masterKey.empty() ||
      !RunProgram({FindProgram("kdb5_util"), "create", "-s", "-r", kRealm, "-P", masterKey}, dir + "/kdb5_util.out",
                  error)) {
    if (masterKey.empty()) *error = "no random master key";
    return nullptr;
  }
  if (!realm->StartKdc(error)) return nullptr;
  realm->createMillis_ =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return realm;
}

TestRealm::~TestRealm() {
  kdc_.Stop();
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->was) ::setenv(it->name.c_str(), it->value.c_str(), 1);
    else ::unsetenv(it->name.c_str());
  }
}

bool TestRealm::Admin(const std::string& query, std::string* error) {
  return RunProgram({FindProgram("kadmin.local"), "-r", kRealm, "-q", query}, dir_ + "/kadmin.out", error);
}

bool TestRealm::AddPrincipal(const std::string& name, const std::string& keytab, std::string* error) {
  // kadmin.local reports a failed query on its output but exits with 0, so
  // the principal is looked for in the keytab afterwards.
  if (!Admin("addprinc -randkey " + name, error)) return false;
  if (!Admin("ktadd -k " + keytab + " " + name, error)) return false;
  std::string listError;
  const std::string listing = dir_ + "/klist-k.out";
  ::unlink(listing.c_str());
  if (!RunProgram({FindProgram("klist"), "-k", keytab}, listing, &listError) ||
      FileTail(listing, 1 << 20).find(name + "@" + kRealm) == std::string::npos) {
    *error = "no key for " + name + " in " + keytab + ":\n" + FileTail(dir_ + "/kadmin.out");
    return false;
  }
  return true;
}

bool TestRealm::Logon(const std::string& name, const std::string& keytab, std::string* error) {
  return RunProgram({FindProgram("kinit"), "-k", "-t", keytab, "-c", ccache(), name}, dir_ + "/kinit.out", error);
}

std::string TestRealm::ListTickets() {
  const std::string listing = dir_ + "/klist.out";
  ::unlink(listing.c_str());
  std::string error;
  if (!RunProgram({FindProgram("klist"), "-c", ccache()}, listing, &error)) return error;
  return FileTail(listing, 1 << 20);
}

}  // namespace kivo::test
