// One kivo run's life with the library: start it and prepare the thread
// (Library), say where the device is and who we are (Connection), and
// register the application (Application). Each run registers with the same
// identity, so the device hands out the same ApplicationId every time and
// the blocks of earlier runs are there again; the registration ends when the
// run does.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "explain.h"
#include "kivolib.h"
#include "secret_memory.h"

namespace kivo::cli {

// KIVOLIB_Initialize + KIVOLIB_InitializeCOMinThread, undone in reverse.
class Library {
 public:
  Library();  // throws Failure
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  uint32_t major = 0, minor = 0, revision = 0;
};

// A host identifier in the library's byte layout (as KIVOLIB_GetHostUUID
// gives it).
using HostUuid = std::array<uint8_t, 16>;

// Target and credentials. Lives as long as the registration: the library
// keeps the address of the TransportOptions record.
struct Connection {
  std::string url;       // empty: none (the local device)
  std::string user;      // empty: none
  SecretText password;   // empty: none; wiped once the registration call took it
  std::string certPath;  // --cert
  std::string certName;  // --cert-name
  bool kerberos = false;
  // The host identity registered with; none: the library's own.
  std::optional<HostUuid> hostUuid;
  // The CA bundle for this device's certificate; empty: KIVOLIB_CA_FILE or
  // the system store. The library reads KIVOLIB_CA_FILE for every request of
  // the process, so a selection sets it once for all its targets
  // (SelectTargets) and refuses targets that want different ones.
  std::string caFile;
  TransportOptions options{};
  bool hasOptions = false;

  const char* Url() const { return url.empty() ? nullptr : url.c_str(); }
  const char* User() const { return user.empty() ? nullptr : user.c_str(); }
  const char* Password() const { return password.c_str(); }
  const TransportOptions* Options() const { return hasOptions ? &options : nullptr; }
  const uint8_t* HostUuidBytes() const { return hostUuid ? hostUuid->data() : nullptr; }
};

struct Identity {
  std::string vendor;
  std::string name;
  std::string version;
};

// A registered application; unregisters when it goes away unless that was
// done (or the application removed) explicitly.
class Application {
 public:
  // Registers; throws Failure with the explanation of a refusal. A
  // renewable application (a command that only reads) keeps the password
  // until it goes away, so that CheckRead can register again; any other
  // wipes it as soon as the registration took it.
  Application(std::unique_ptr<Connection> connection, Identity identity, bool renewable = false);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The handle for the next library call. Every command takes it right
  // before a call that talks to the device, so this is where the device's
  // time budget (device_budget.h) sets the call's limits, or throws the
  // timeout Failure when nothing is left of it.
  ApplicationHandle handle() const;
  uint32_t id() const { return id_; }
  const Connection& connection() const { return *connection_; }
  const Identity& identity() const { return identity_; }

  // Throws the explained Failure when code is not 0; what says what kivo
  // was doing ("cannot free block 7").
  void Check(uint32_t code, const std::string& what, const std::string& hint = "") const;

  // Runs call, which only reads (a query, a listing, a block read), and
  // checks its result as Check does. An answer that does not authenticate
  // (6) most often means the device no longer knows this registration: too
  // many registrations of this identity at once pushed it out, or the device
  // restarted. A read is safe to repeat, so a renewable application
  // registers once more and repeats it once. Calls that change something are never repeated: their
  // answer may have failed to authenticate after the change was made.
  void CheckRead(const std::function<uint32_t()>& call, const std::string& what, const std::string& hint = "") const;

  // Ends the registration now; the result code (0 or the failure).
  uint32_t Unregister();
  // The session is gone (after a successful KIVOLIB_RemoveApplication).
  void Forget() { handle_ = nullptr; }

 private:
  // KIVOLIB_RegisterApplicationUtf8 with this run's target and identity.
  uint32_t Register(ApplicationHandle* handle) const;

  std::unique_ptr<Connection> connection_;
  Identity identity_;
  bool renewable_ = false;
  // Registering again keeps the session (the library refreshes it in place),
  // so a const read may renew it.
  mutable ApplicationHandle handle_ = nullptr;
  mutable uint32_t id_ = 0;
};

// The explanation context for a failed call that involved the target.
CallContext TargetContext(const std::string& what, const Connection& connection, ApplicationHandle handle);

// Extra advice for a 4096: when the host identifier is the cause, how to
// store one. Empty when the host identifier is fine.
std::string HostIdentityHint();

}  // namespace kivo::cli
