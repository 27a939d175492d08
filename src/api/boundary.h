// The C boundary: every export runs its body through Guard, so that no C++
// exception ever crosses the interface. Exhausted memory becomes kInternalError (memory
// for a message or work buffer could not be obtained); anything else that
// escapes is a bug and becomes kGeneralFailure.
#pragma once

#include <new>

#include "platform/result.h"

namespace kivo::api {

template <typename Body>
ResultCode Guard(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kInternalError;
  } catch (...) {
    return kGeneralFailure;
  }
}

}  // namespace kivo::api
