// Application and capacity queries: listing the registered applications,
// describing one, removing the caller's own, free space and timeouts.
#include "api/application_queries.h"


#include "api/boundary.h"
#include "kivolib.h"
#include "platform/library_state.h"
#include "protocol/standard_exchange.h"
#include "protocol/wire_string.h"

namespace kivo::api {

namespace {

using protocol::ByteView;
using protocol::ExchangeSpec;
using protocol::MessageBuffer;

constexpr size_t kAttributeDataLimit = 132;  // two WireStrings of 64 bytes
constexpr uint32_t kAttributeDataOffset = 32;
constexpr uint32_t kAttributeFraming = 44;

uint32_t ReceivedSize(ByteView response) { return static_cast<uint32_t>(response.size()); }

}  // namespace

ResultCode QueryTimeoutValues(protocol::ApplicationSession* session, uint32_t* timeoutValue1, uint32_t* timeoutValue2) {
  ExchangeSpec spec;
  spec.index = protocol::command::kGetTimeoutValues;
  spec.requestSize = 20;
  spec.expectedResponseSize = [](ByteView) { return 32u; };
  spec.copyResults = [&](ByteView response) {
    response.U32At(24, timeoutValue1);
    response.U32At(28, timeoutValue2);
    return kSuccess;
  };
  return protocol::RunExchange(session, spec);
}

}  // namespace kivo::api

using namespace kivo;
using protocol::ByteView;
using protocol::ExchangeSpec;
using protocol::MessageBuffer;

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetRegisteredApplications(ApplicationHandle handle, uint32_t listSelector,
                                                                  uint32_t* listValue, uint32_t* applicationCount,
                                                                  uint32_t* applicationIds) {
  return api::Guard([&]() -> ResultCode {
    ExchangeSpec spec;
    spec.index = protocol::command::kGetRegisteredApplications;
    spec.requestSize = 40;
    spec.appendParameters = [&](MessageBuffer& b) { b.AppendU32(listSelector); };
    spec.expectedResponseSize = protocol::ListResponseSize;
    spec.copyResults = [&](ByteView r) { return protocol::CopyListResults(r, listValue, applicationCount, applicationIds); };
    return protocol::StandardExchange(
        handle, [&] { return listValue != nullptr && applicationCount != nullptr && applicationIds != nullptr; },
        spec);
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetApplicationAttributes(ApplicationHandle handle, uint32_t applicationId,
                                                                 ApplicationAttributes* attributes) {
  return api::Guard([&]() -> ResultCode {
    auto checks = [&] {
      if (attributes == nullptr) return false;
      for (const CountedString* s : {&attributes->AttributeString2, &attributes->AttributeString1}) {
        if (s->Buffer == nullptr && s->Length != 0) return false;
      }
      return true;
    };
    ExchangeSpec spec;
    spec.index = protocol::command::kGetApplicationAttributes;
    spec.requestSize = 40;
    spec.appendParameters = [&](MessageBuffer& b) { b.AppendU32(applicationId); };
    spec.expectedResponseSize = api::ReceivedSize;
    spec.copyResults = [&](ByteView r) -> ResultCode {
      if (r.size() < api::kAttributeFraming) return kGeneralFailure;
      const size_t d = r.size() - api::kAttributeFraming;
      if (d > api::kAttributeDataLimit) return kBufferTooSmall;
      uint8_t work[api::kAttributeDataLimit];
      r.CopyOut(api::kAttributeDataOffset, work, d);
      ByteView data(work, d);
      ResultCode status = kSuccess;
      size_t next = protocol::ReadWireString(&status, &attributes->AttributeString1, data, 0);
      if (status != kSuccess) return status;
      protocol::ReadWireString(&status, &attributes->AttributeString2, data, next);
      return status;
    };
    return protocol::StandardExchange(handle, checks, spec);
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_RemoveApplication(ApplicationHandle handle) {
  return api::Guard([&]() -> ResultCode {
    ExchangeSpec spec;
    spec.index = protocol::command::kRemoveApplication;
    spec.requestSize = 36;
    spec.expectedResponseSize = [](ByteView) { return 40u; };
    ResultCode result = protocol::StandardExchange(handle, nullptr, spec);
    if (result == kSuccess) protocol::RemoveSession(protocol::FromHandle(handle));
    return result;
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetBytesAvailable(ApplicationHandle handle, uint32_t* bytesAvailable) {
  return api::Guard([&]() -> ResultCode {
    ExchangeSpec spec;
    spec.index = protocol::command::kGetBytesAvailable;
    spec.requestSize = 36;
    spec.expectedResponseSize = [](ByteView) { return 44u; };
    spec.copyResults = [&](ByteView r) {
      r.U32At(28, bytesAvailable);
      return kSuccess;
    };
    return protocol::StandardExchange(handle, [&] { return bytesAvailable != nullptr; }, spec);
  });
}

extern "C" KIVOLIB_API uint32_t KIVOLIB_GetTimeoutValues(ApplicationHandle handle, uint32_t* timeoutValue1,
                                                         uint32_t* timeoutValue2) {
  return api::Guard([&]() -> ResultCode {
    if (!platform::LibraryInitialized.load()) return kNotInitialized;
    if (!protocol::IsValidSession(handle) || timeoutValue1 == nullptr || timeoutValue2 == nullptr) {
      return kInvalidParameter;
    }
    return api::QueryTimeoutValues(protocol::FromHandle(handle), timeoutValue1, timeoutValue2);
  });
}
