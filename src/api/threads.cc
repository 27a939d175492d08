// The thread exports: preparing a thread for transport use, releasing it, its
// transport's limits, and the network error detail of the latest remote
// transaction.
#include <cstddef>
#include <cstring>

#include "api/boundary.h"
#include "kivolib.h"
#include "platform/library_state.h"
#include "protocol/session.h"
#include "protocol/session_list.h"
#include "transport/exchange_detail.h"
#include "transport/thread_context.h"

using namespace kivo;

// The two thread exports keep the names the interface has always had; what
// they do here is thread preparation: the calling thread gets (or gives up)
// its own SOAP context with the HTTP transport in it.
extern "C" KIVOLIB_API uint32_t KIVOLIB_InitializeCOMinThread(void) {
  return api::Guard([&]() -> ResultCode {
    if (!platform::LocksReady.load()) return kNotInitialized;
    return transport::InitializeThreadContext();
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_UninitializeCOMinThread(void) {
  return api::Guard([&]() -> ResultCode {
    if (!platform::LocksReady.load()) return kNotInitialized;
    return transport::UninitializeThreadContext();
  });
}

extern "C" KIVOLIB_API void KIVOLIB_GetLastNetworkError(ApplicationHandle handle, uint32_t* error) {
  (void)api::Guard([&]() -> ResultCode {
    if (error == nullptr) return kSuccess;
    if (handle == nullptr) {
      *error = transport::LibraryLastNetworkError.load();
    } else if (protocol::SessionHold hold; protocol::ApplicationSession* session = hold.Acquire(handle)) {
      // Written by the session's exchanges, so read under its lock. The hold
      // is taken here rather than through LookUpSession: a live session's
      // value is given whether or not the library is started.
      *error = session->LastNetworkError;
    } else {
      // A handle that is not a live session is never read through: no error
      // is known for it.
      *error = 0;
    }
    return kSuccess;
  });
}

namespace {

using transport::TimeoutKind;
static_assert(static_cast<uint32_t>(TimeoutKind::kConnect) == KIVOLIB_TIMEOUT_CONNECT &&
                  static_cast<uint32_t>(TimeoutKind::kTotal) == KIVOLIB_TIMEOUT_TOTAL &&
                  static_cast<uint32_t>(TimeoutKind::kIdle) == KIVOLIB_TIMEOUT_IDLE,
              "timeout kinds");
static_assert(transport::kExchangeCredentialsSent == KIVOLIB_EXCHANGE_CREDENTIALS_SENT &&
                  transport::kExchangeBasicRefused == KIVOLIB_EXCHANGE_BASIC_REFUSED &&
                  transport::kExchangeChallengeUnanswered == KIVOLIB_EXCHANGE_CHALLENGE_UNANSWERED &&
                  transport::kExchangeResponseTooLarge == KIVOLIB_EXCHANGE_RESPONSE_TOO_LARGE &&
                  transport::kExchangeCertificateRequested == KIVOLIB_EXCHANGE_CERTIFICATE_REQUESTED &&
                  transport::kExchangeCertificateOffered == KIVOLIB_EXCHANGE_CERTIFICATE_OFFERED,
              "exchange flags");
static_assert(sizeof(KIVOLIB_ExchangeDetail::reason) == transport::kExchangeReasonSize, "reason size");
// The smallest record any revision accepts is this first one, for good.
static_assert(offsetof(KIVOLIB_ExchangeDetail, reason) + sizeof(KIVOLIB_ExchangeDetail::reason) ==
                  KIVOLIB_EXCHANGE_DETAIL_MIN_SIZE,
              "first exchange detail record");

}  // namespace

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetLastExchangeDetail(KIVOLIB_ExchangeDetail* detail) {
  return api::Guard([&]() -> ResultCode {
    if (detail == nullptr || detail->size < KIVOLIB_EXCHANGE_DETAIL_MIN_SIZE) return kInvalidParameter;
    // The smaller record is written: this one for a caller built against a
    // later revision, the caller's part of it once fields are appended.
    const size_t written =
        detail->size < sizeof(KIVOLIB_ExchangeDetail) ? detail->size : sizeof(KIVOLIB_ExchangeDetail);
    const transport::ExchangeDetail& last = transport::LastFailedExchange();
    KIVOLIB_ExchangeDetail out{};
    out.size = static_cast<uint32_t>(written);
    out.networkError = last.networkError;
    out.httpStatus = last.httpStatus;
    out.curlCode = last.curlCode;
    out.tlsVerificationFailed = last.tlsVerificationFailed ? 1 : 0;
    out.timeout = static_cast<uint32_t>(last.timeout);
    out.attempts = last.attempts;
    out.flags = last.flags;
    std::memcpy(out.reason, last.reason, sizeof out.reason);
    std::memcpy(detail, &out, written);
    return kSuccess;
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_SetTransportTimeouts(uint32_t connectSeconds, uint32_t totalSeconds) {
  return api::Guard([&]() -> ResultCode {
    if (!platform::LocksReady.load()) return kNotInitialized;
    return transport::SetThreadTransportTimeouts(connectSeconds, totalSeconds);
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_SetTransportTimeoutsMs(uint32_t connectMilliseconds,
                                                             uint32_t totalMilliseconds) {
  return api::Guard([&]() -> ResultCode {
    if (!platform::LocksReady.load()) return kNotInitialized;
    return transport::SetThreadTransportTimeoutsMs(connectMilliseconds, totalMilliseconds);
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_SetTransportDeadlineMs(uint32_t millisecondsFromNow) {
  return api::Guard([&]() -> ResultCode {
    if (!platform::LocksReady.load()) return kNotInitialized;
    return transport::SetThreadTransportDeadlineMs(millisecondsFromNow);
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_SetTransportCaFile(const char* path) {
  return api::Guard([&]() -> ResultCode {
    if (!platform::LocksReady.load()) return kNotInitialized;
    return transport::SetThreadTransportCaFile(path);
  });
}
