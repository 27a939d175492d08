// Names for the device's visibility and scope numbers.
#include "device_words.h"

#include "format.h"

namespace kivo::cli {

std::string VisibilityName(uint32_t visibility) {
  switch (visibility) {
    case kVisibilityPrivate:
      return "private";
    case kVisibilityReadable:
      return "readable";
    case kVisibilityWritable:
      return "writable";
    default:
      return std::to_string(visibility);
  }
}

bool ParseVisibility(const std::string& text, uint32_t* visibility) {
  if (text == "private") {
    *visibility = kVisibilityPrivate;
  } else if (text == "readable") {
    *visibility = kVisibilityReadable;
  } else if (text == "writable") {
    *visibility = kVisibilityWritable;
  } else {
    return ParseU32(text, visibility);
  }
  return true;
}

std::string ScopeName(uint32_t scope) {
  switch (scope) {
    case kScopeApplication:
      return "app";
    case kScopeDevice:
      return "device";
    default:
      return std::to_string(scope);
  }
}

bool ParseScope(const std::string& text, uint32_t* scope) {
  if (text == "app" || text == "application") {
    *scope = kScopeApplication;
  } else if (text == "device") {
    *scope = kScopeDevice;
  } else {
    return ParseU32(text, scope);
  }
  return true;
}

}  // namespace kivo::cli
