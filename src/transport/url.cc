// URL reading through libcurl's CURLU interface.
#include "transport/url.h"

#include <curl/curl.h>

#include "transport/curl_memory.h"

namespace kivo::transport {

namespace {

class UrlHandle {
 public:
  UrlHandle() : h_(curl_url()) {}
  ~UrlHandle() { curl_url_cleanup(h_); }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  CURLU* get() const { return h_; }

  // The part, or empty when the URL has none. False only when libcurl ran
  // out of memory.
  bool Get(CURLUPart part, std::string* out, unsigned flags = 0) const {
    char* value = nullptr;
    const CURLUcode code = curl_url_get(h_, part, &value, flags);
    out->clear();
    if (code == CURLUE_OUT_OF_MEMORY) return false;
    if (code != CURLUE_OK || value == nullptr) return true;
    try {
      out->assign(value);
    } catch (...) {
      curl_free(value);
      throw;
    }
    curl_free(value);
    return true;
  }

 private:
  CURLU* h_;
};

}  // namespace

ResultCode ParseUrl(const char* text, Url* out) {
  if (text == nullptr) return kInvalidParameter;
  // libcurl's allocation functions are the library's before its first call.
  if (EnsureCurlInitialized() != kSuccess) return kInternalError;
  UrlHandle handle;
  if (handle.get() == nullptr) return kInternalError;
  // A scheme libcurl does not handle is read all the same, and marked.
  Url url;
  url.schemeKnown = true;
  CURLUcode set = curl_url_set(handle.get(), CURLUPART_URL, text, 0);
  if (set == CURLUE_UNSUPPORTED_SCHEME) {
    url.schemeKnown = false;
    set = curl_url_set(handle.get(), CURLUPART_URL, text, CURLU_NON_SUPPORT_SCHEME);
  }
  if (set == CURLUE_OUT_OF_MEMORY) return kInternalError;
  if (set != CURLUE_OK) return kInvalidParameter;

  std::string user;
  std::string password;
  if (!handle.Get(CURLUPART_SCHEME, &url.scheme) || !handle.Get(CURLUPART_USER, &user) ||
      !handle.Get(CURLUPART_PASSWORD, &password) || !handle.Get(CURLUPART_HOST, &url.host) ||
      !handle.Get(CURLUPART_PORT, &url.port) || !handle.Get(CURLUPART_PORT, &url.effectivePort, CURLU_DEFAULT_PORT) ||
      !handle.Get(CURLUPART_PATH, &url.path) || !handle.Get(CURLUPART_QUERY, &url.query)) {
    return kInternalError;
  }
  if (url.host.empty()) return kInvalidParameter;
  url.userInfo = password.empty() ? user : user + ":" + password;
  url.hostName = url.host;
  if (url.hostName.size() >= 2 && url.hostName.front() == '[' && url.hostName.back() == ']') {
    url.hostName = url.hostName.substr(1, url.hostName.size() - 2);
  }
  if (url.path.empty()) url.path = "/";

  // What a road sends: never the user information, which is not taken as
  // credentials, nor the fragment, which is the client's alone.
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_FRAGMENT}) {
    curl_url_set(handle.get(), part, nullptr, 0);  // clearing a part cannot fail
  }
  if (!handle.Get(CURLUPART_URL, &url.withoutUserInfo)) return kInternalError;
  if (url.withoutUserInfo.empty()) return kInvalidParameter;
  *out = std::move(url);
  return kSuccess;
}

}  // namespace kivo::transport
