// Application and capacity queries: listing the registered applications,
// describing one, removing the caller's own, free space and timeouts.
#include "api/application_queries.h"

#include "api/boundary.h"
#include "api/session_access.h"
#include "api/utf8_text.h"
#include "kivolib.h"
#include "protocol/exchange_shapes.h"
#include "protocol/standard_exchange.h"
#include "protocol/wire_string.h"

namespace kivo::api {

namespace {
constexpr size_t kAttributeDataLimit = 132;  // two WireStrings of 64 bytes
constexpr uint32_t kAttributeDataOffset = 32;
constexpr uint32_t kAttributeFraming = 44;
constexpr size_t kTimeoutsOffset = 24;  // an unauthenticated response's results follow its status
}  // namespace

ResultCode QueryTimeoutValues(protocol::ApplicationSession* session, uint32_t* timeoutValue1, uint32_t* timeoutValue2) {
  // Unauthenticated: the 20-byte prefix alone, no ApplicationId or digest.
  protocol::ExchangeSpec exchange;
  exchange.index = protocol::command::kGetTimeoutValues;
  exchange.expectedResponseSize = [](base::ByteView) { return 32u; };
  exchange.copyResults = [&](base::ByteView response) {
    base::ByteReader results(response);
    uint32_t first = 0;
    uint32_t second = 0;
    if (!results.Skip(kTimeoutsOffset) || !results.U32(&first) || !results.U32(&second)) return kGeneralFailure;
    *timeoutValue1 = first;
    *timeoutValue2 = second;
    return kSuccess;
  };
  return protocol::RunExchange(session, exchange);
}

}  // namespace kivo::api

using namespace kivo;
using base::ByteView;
using protocol::RequestLayout;
using api::WithSession;
namespace command = protocol::command;

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetRegisteredApplications(ApplicationHandle handle, uint32_t listSelector,
                                                                  uint32_t* listValue, uint32_t* applicationCount,
                                                                  uint32_t* applicationIds) {
  return api::Guard([&]() -> ResultCode {
    return WithSession(
        handle, [&] { return listValue != nullptr && applicationCount != nullptr && applicationIds != nullptr; },
        [&](protocol::ApplicationSession* session) {
          return protocol::RunList(session, command::kGetRegisteredApplications, RequestLayout(listSelector),
                                   listValue, applicationCount, applicationIds);
        });
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetApplicationAttributes(ApplicationHandle handle, uint32_t applicationId,
                                                                 ApplicationAttributes* attributes) {
  return api::Guard([&]() -> ResultCode {
    auto checks = [&] {
      return attributes != nullptr && api::IsUsableNameRecord(attributes->AttributeString2) &&
             api::IsUsableNameRecord(attributes->AttributeString1);
    };
    return WithSession(handle, checks, [&](protocol::ApplicationSession* session) {
      RequestLayout request(applicationId);
      protocol::ExchangeSpec exchange = protocol::ExchangeFor(command::kGetApplicationAttributes, request);
      exchange.expectedResponseSize = [](base::ByteView r) { return static_cast<uint32_t>(r.size()); };
      exchange.copyResults = [&](base::ByteView r) -> ResultCode {
        base::ByteView data;
        if (r.size() < api::kAttributeFraming ||
            !r.Sub(api::kAttributeDataOffset, r.size() - api::kAttributeFraming, &data)) {
          return kGeneralFailure;
        }
        if (data.size() > api::kAttributeDataLimit) return kBufferTooSmall;
        base::ByteReader strings(data);
        const ResultCode status = protocol::ReadWireString(strings, &attributes->AttributeString1);
        if (status != kSuccess) return status;
        return protocol::ReadWireString(strings, &attributes->AttributeString2);
      };
      return protocol::RunExchange(session, exchange);
    });
  });
}

// Both strings are written only when both fit.
extern "C" KIVOLIB_API uint32_t KIVOLIB_GetApplicationAttributesUtf8(ApplicationHandle handle, uint32_t applicationId,
                                                                     char* attribute1, uint32_t capacity1,
                                                                     char* attribute2, uint32_t capacity2) {
  return api::Guard([&]() -> ResultCode {
    api::Utf8Output first;
    api::Utf8Output second;
    ApplicationAttributes attributes{first.Room(), second.Room()};
    const ResultCode result = KIVOLIB_GetApplicationAttributes(handle, applicationId, &attributes);
    if (result != kSuccess) return result;
    first.Take(attributes.AttributeString1);
    second.Take(attributes.AttributeString2);
    if (!first.FitsIn(attribute1, capacity1) || !second.FitsIn(attribute2, capacity2)) return kBufferTooSmall;
    first.WriteTo(attribute1);
    second.WriteTo(attribute2);
    return kSuccess;
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_RemoveApplication(ApplicationHandle handle) {
  return api::Guard([&]() -> ResultCode {
    return WithSession(
        handle, [] { return true; },
        [&](protocol::ApplicationSession* session) {
          ResultCode result = protocol::RunPlain(session, command::kRemoveApplication, RequestLayout());
          if (result == kSuccess) protocol::RemoveSession(session);
          return result;
        });
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetBytesAvailable(ApplicationHandle handle, uint32_t* bytesAvailable) {
  return api::Guard([&]() -> ResultCode {
    return WithSession(
        handle, [&] { return bytesAvailable != nullptr; },
        [&](protocol::ApplicationSession* session) {
          return protocol::RunPlain(session, command::kGetBytesAvailable, RequestLayout(), bytesAvailable);
        });
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetTimeoutValues(ApplicationHandle handle, uint32_t* timeoutValue1,
                                                         uint32_t* timeoutValue2) {
  return api::Guard([&]() -> ResultCode {
    return WithSession(
        handle, [&] { return timeoutValue1 != nullptr && timeoutValue2 != nullptr; },
        [&](protocol::ApplicationSession* session) {
          return api::QueryTimeoutValues(session, timeoutValue1, timeoutValue2);
        });
  });
}
