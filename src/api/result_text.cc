// KIVOLIB_GetResultText: the name and a plain sentence for every result code
// the library itself produces, so that applications and the kivo tool can
// tell a person what went wrong and what to do about it, without a copy of
// the table of their own. Works in every state of the library: it touches no
// library state, only this constant table.
#include <cstdint>

#include "kivolib.h"

namespace kivo::api {
namespace {

struct ResultText {
  uint32_t code;
  const char* name;
  const char* text;
};

// One row per KIVOLIB_STATUS_ constant of the public header, in numeric
// order. Codes are only ever appended; the sentences say what happened and
// what the caller can do.
constexpr ResultText kResultTexts[] = {
    {KIVOLIB_STATUS_SUCCESS, "KIVOLIB_STATUS_SUCCESS", "The operation completed."},
    {KIVOLIB_STATUS_AUTHENTICATION_FAILED, "KIVOLIB_STATUS_AUTHENTICATION_FAILED",
     "The device's response did not authenticate (wrong sequence number or digest). Register the application "
     "again; if it keeps happening, something between this machine and the device alters the messages."},
    {KIVOLIB_STATUS_UNSUPPORTED_API_VERSION, "KIVOLIB_STATUS_UNSUPPORTED_API_VERSION",
     "The device speaks a storage protocol major version other than 1, which this library does not support. "
     "Use a library release that matches the device's firmware."},
    {KIVOLIB_STATUS_GENERAL_FAILURE, "KIVOLIB_STATUS_GENERAL_FAILURE",
     "The device's response was missing or malformed, or a service of this machine failed (host identifier, "
     "settings file). Retry; if the host identifier is the cause, store one as administrator "
     "(kivo host-id --init)."},
    {KIVOLIB_STATUS_NOT_INITIALIZED, "KIVOLIB_STATUS_NOT_INITIALIZED",
     "The library has not been started. Call KIVOLIB_Initialize before any other function."},
    {KIVOLIB_STATUS_VERSION_MISMATCH, "KIVOLIB_STATUS_VERSION_MISMATCH",
     "The caller was built for another interface version than 2.0. Rebuild the application against this "
     "library's kivolib.h."},
    {KIVOLIB_STATUS_INVALID_PARAMETER, "KIVOLIB_STATUS_INVALID_PARAMETER",
     "An argument was refused and nothing was sent: a missing pointer, a handle that is not a live session, a "
     "name that is too long, a user name without a password (or the reverse), or a URL without an explicit "
     "port. Correct the arguments and retry."},
    {KIVOLIB_STATUS_INTERNAL_ERROR, "KIVOLIB_STATUS_INTERNAL_ERROR",
     "The library could not assemble the request or obtain memory for it. Retry; report it if it keeps "
     "happening."},
    {KIVOLIB_STATUS_LOCAL_TRANSPORT_FAILED, "KIVOLIB_STATUS_LOCAL_TRANSPORT_FAILED",
     "The local channel to this machine's device did not complete. Check that the device's local provider "
     "runs and that its sockets (in KIVOLIB_PROVIDER_DIR, else /run/kivolib) are reachable."},
    {KIVOLIB_STATUS_SESSION_TIMED_OUT, "KIVOLIB_STATUS_SESSION_TIMED_OUT",
     "The session was idle for longer than the device's idle timeout. Register the application again to "
     "refresh it."},
    {KIVOLIB_STATUS_NETWORK_FAILURE, "KIVOLIB_STATUS_NETWORK_FAILURE",
     "The exchange with the remote device failed (connection, TLS, HTTP status or HTTP authentication). "
     "KIVOLIB_GetLastNetworkError gives the detail; check the URL, the credentials and that the device is "
     "reachable."},
    {KIVOLIB_STATUS_BUFFER_TOO_SMALL, "KIVOLIB_STATUS_BUFFER_TOO_SMALL",
     "An output buffer or string given by the caller cannot hold the answer. Pass a larger one."},
    {KIVOLIB_STATUS_THREAD_NOT_INITIALIZED, "KIVOLIB_STATUS_THREAD_NOT_INITIALIZED",
     "The calling thread was not prepared for talking to a device. Call KIVOLIB_InitializeCOMinThread on this "
     "thread first."},
    {KIVOLIB_STATUS_NO_TARGET, "KIVOLIB_STATUS_NO_TARGET",
     "There is no usable target: registration needs the device's URL, and without one the local device "
     "answers only when it takes requests through the local channel. Give the URL, for example "
     "http://HOST:16992/StorageService."},
};

constexpr char kDeviceStatusName[] = "DEVICE_STATUS";
constexpr char kDeviceStatusText[] =
    "The device refused the operation with this status; the library passes it on unchanged. See the "
    "device's documentation for what it means.";

}  // namespace
}  // namespace kivo::api

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetResultText(uint32_t code, const char** name, const char** text) {
  if (name == nullptr && text == nullptr) return KIVOLIB_STATUS_INVALID_PARAMETER;
  const char* foundName = kivo::api::kDeviceStatusName;
  const char* foundText = kivo::api::kDeviceStatusText;
  for (const kivo::api::ResultText& row : kivo::api::kResultTexts) {
    if (row.code == code) {
      foundName = row.name;
      foundText = row.text;
      break;
    }
  }
  if (name != nullptr) *name = foundName;
  if (text != nullptr) *text = foundText;
  return KIVOLIB_STATUS_SUCCESS;
}
