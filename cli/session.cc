// Starting the library, registering and unregistering for one kivo run.
#include "session.h"

#include <cstdlib>

#include <curl/curl.h>

#include "device_budget.h"
#include "failure.h"
#include "format.h"

namespace kivo::cli {
namespace {

// The library's own test, so that the advice names the reason it refused: a
// ':' after "://" (not right after it) and, where libcurl can read the URL,
// a port actually named (the ':' of a password, a path or an IPv6 address
// names none).
bool HasExplicitPort(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const size_t colon = url.find(':', scheme + 3);
  if (colon == std::string::npos || colon == scheme + 3) return false;
  CURLU* parts = curl_url();
  if (parts == nullptr) return true;
  bool named = true;
  if (curl_url_set(parts, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* port = nullptr;
    named = curl_url_get(parts, CURLUPART_PORT, &port, 0) == CURLUE_OK && port != nullptr;
    curl_free(port);
  }
  curl_url_cleanup(parts);
  return named;
}

// Seconds from the environment variable name; 0 (the library's default)
// when it is not set.
uint32_t SecondsFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return 0;
  uint32_t seconds = 0;
  if (!ParseU32(text, &seconds)) {
    throw InvalidArgument(std::string(name) + "=" + text + " is not a number of seconds");
  }
  return seconds;
}

// Advice for a refused registration, by result code.
std::string RegistrationHint(uint32_t code, const Connection& c) {
  switch (code) {
    case KIVOLIB_STATUS_NO_TARGET:
      if (c.url.empty()) {
        return "No device URL was given: use --url URL or set KIVO_URL, for example "
               "http://127.0.0.1:16992/StorageService (kivo-device prints its URL when it starts).";
      }
      return "The URL names this machine, but its device takes no requests over the network.";
    case KIVOLIB_STATUS_INVALID_PARAMETER:
      if (!HasExplicitPort(c.url)) return "The URL needs an explicit port, for example http://HOST:16992/StorageService.";
      return "Check the user name, the password and the identity strings (--app-vendor, --app-name, --app-version).";
    case KIVOLIB_STATUS_GENERAL_FAILURE:
      return HostIdentityHint();
    case KIVOLIB_STATUS_LOCAL_TRANSPORT_FAILED: {
      if (c.url.empty()) return "";
      // A URL naming this machine makes the library ask the local device
      // first how it wants to be reached.
      std::string hint =
          "The URL names this machine, so the library first asks this machine's device over the local channel "
          "how to reach it, and nothing answered there: is the device (or kivo-device) running, serving its "
          "local channel in KIVOLIB_PROVIDER_DIR (default /run/kivolib)?";
      const std::string probe = ProbeReachability(c.url);
      if (!probe.empty()) hint += "\n  " + probe;
      return hint;
    }
    default:
      return "";
  }
}

}  // namespace

Library::Library() {
  major = 2;
  minor = 0;
  const uint32_t r = KIVOLIB_Initialize(&major, &minor, &revision);
  if (r != KIVOLIB_STATUS_SUCCESS) {
    CallContext context;
    context.what = "cannot start the library " + std::to_string(major) + "." + std::to_string(minor) + "." +
                   std::to_string(revision);
    throw ResultFailure(r, context);
  }
  uint32_t t = KIVOLIB_InitializeCOMinThread();
  // KIVO_CONNECT_TIMEOUT and KIVO_TIMEOUT: the transport's connect and total
  // limits for this run (the library's 80-second defaults otherwise).
  uint32_t connect = 0;
  uint32_t total = 0;
  try {
    connect = SecondsFromEnvironment("KIVO_CONNECT_TIMEOUT");
    total = SecondsFromEnvironment("KIVO_TIMEOUT");
  } catch (const Failure&) {
    if (t == KIVOLIB_STATUS_SUCCESS) KIVOLIB_UninitializeCOMinThread();
    KIVOLIB_Uninitialize();
    throw;
  }
  if (t == KIVOLIB_STATUS_SUCCESS && (connect != 0 || total != 0)) t = KIVOLIB_SetTransportTimeouts(connect, total);
  if (t != KIVOLIB_STATUS_SUCCESS) {
    KIVOLIB_UninitializeCOMinThread();
    KIVOLIB_Uninitialize();
    CallContext context;
    context.what = "cannot prepare this thread for the transport";
    throw ResultFailure(t, context);
  }
}

Library::~Library() {
  KIVOLIB_UninitializeCOMinThread();
  KIVOLIB_Uninitialize();
}

CallContext TargetContext(const std::string& what, const Connection& connection, ApplicationHandle handle) {
  CallContext context;
  context.what = what;
  context.url = connection.url;
  context.registered = handle != nullptr;
  KIVOLIB_GetLastNetworkError(handle, &context.networkError);
  if (handle == nullptr) {
    // Without a session the library's value is that of the latest remote
    // transaction of any thread, another device's in a fleet run; the
    // calling thread's own failed exchange is this one's.
    KIVOLIB_ExchangeDetail detail{};
    detail.size = sizeof detail;
    if (KIVOLIB_GetLastExchangeDetail(&detail) == KIVOLIB_STATUS_SUCCESS && detail.networkError != 0) {
      context.networkError = detail.networkError;
    }
  }
  return context;
}

std::string HostIdentityHint() {
  uint8_t uuid[16];
  if (KIVOLIB_GetHostUUID(uuid) != KIVOLIB_STATUS_GENERAL_FAILURE) return "";
  return "This machine has no usable product UUID and no stored host identifier, and this user cannot store one. "
         "Store it once, as root: sudo kivo host-id --init";
}

Application::Application(std::unique_ptr<Connection> connection, Identity identity, bool renewable)
    : connection_(std::move(connection)), identity_(std::move(identity)), renewable_(renewable) {
  ApplicationHandle handle = nullptr;
  const Connection& c = *connection_;
  const uint32_t r = Register(&handle);
  // The library keeps the password in its own protected form. kivo's copy
  // goes now, unless the command only reads and may have to register again
  // (CheckRead); then it stays, out of core dumps, until the command ends.
  if (!renewable_) connection_->password.Clear();
  if (r != KIVOLIB_STATUS_SUCCESS) {
    const std::string where = c.url.empty() ? "the local device" : c.url;
    CallContext context = TargetContext("cannot register with " + where, c, nullptr);
    context.hint = RegistrationHint(r, c);
    throw ResultFailure(r, context);
  }
  handle_ = handle;
  KIVOLIB_GetCurrentApplicationHandle(handle_, &id_);
}

uint32_t Application::Register(ApplicationHandle* handle) const {
  BeforeDeviceCall();
  const Connection& c = *connection_;
  return KIVOLIB_RegisterApplicationUtf8(handle, c.User(), c.Password(), c.Url(), c.HostUuidBytes(),
                                         identity_.vendor.c_str(), identity_.name.c_str(), identity_.version.c_str(),
                                         c.Options());
}

Application::~Application() {
  if (handle_ == nullptr) return;
  BeforeClosingCall();
  KIVOLIB_UnregisterApplication(handle_);
}

ApplicationHandle Application::handle() const {
  BeforeDeviceCall();
  return handle_;
}

void Application::Check(uint32_t code, const std::string& what, const std::string& hint) const {
  if (code == KIVOLIB_STATUS_SUCCESS) return;
  CallContext context = TargetContext(what, *connection_, handle_);
  context.hint = hint;
  if (code == KIVOLIB_STATUS_GENERAL_FAILURE && context.hint.empty()) context.hint = HostIdentityHint();
  if (code == KIVOLIB_STATUS_INVALID_PARAMETER) {
    // The device's limit, not the command: it refuses what it would be sent.
    context.sentence = SessionRefusalSentence();
    context.exit = Exit::kDeviceRefused;
  }
  throw ResultFailure(code, context);
}

void Application::CheckRead(const std::function<uint32_t()>& call, const std::string& what,
                            const std::string& hint) const {
  uint32_t r = call();
  if (r == KIVOLIB_STATUS_AUTHENTICATION_FAILED && handle_ != nullptr && renewable_) {
    ApplicationHandle renewed = nullptr;
    const uint32_t again = Register(&renewed);
    if (again != KIVOLIB_STATUS_SUCCESS) {
      CallContext context = TargetContext(what + ", and cannot register again", *connection_, nullptr);
      context.hint = RegistrationHint(again, *connection_);
      throw ResultFailure(again, context);
    }
    handle_ = renewed;
    KIVOLIB_GetCurrentApplicationHandle(handle_, &id_);
    r = call();
    if (r == KIVOLIB_STATUS_AUTHENTICATION_FAILED) {
      Check(r, what, "kivo registered again and repeated the call once; it failed the same way." +
                         (hint.empty() ? "" : "\n  " + hint));
    }
  }
  Check(r, what, hint);
}

uint32_t Application::Unregister() {
  if (handle_ == nullptr) return KIVOLIB_STATUS_SUCCESS;
  BeforeClosingCall();
  const uint32_t r = KIVOLIB_UnregisterApplication(handle_);
  // On failure the session stays with the library, which removes it locally
  // at KIVOLIB_Uninitialize; nothing is left to do here either way.
  handle_ = nullptr;
  return r;
}

}  // namespace kivo::cli
