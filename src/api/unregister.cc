#include "api/unregister.h"

#include "api/boundary.h"
#include "kivolib.h"
#include "platform/library_state.h"
#include "protocol/standard_exchange.h"

namespace kivo::api {

ResultCode UnregisterSession(protocol::ApplicationSession* session) {
  protocol::ExchangeSpec spec;
  spec.index = protocol::command::kUnregisterApplication;
  spec.requestSize = 36;
  spec.expectedResponseSize = [](protocol::ByteView) { return 40u; };
  ResultCode result = protocol::RunExchange(session, spec);
  if (result == kSuccess) protocol::RemoveSession(session);
  return result;
}

}  // namespace kivo::api

using namespace kivo;

extern "C" KIVOLIB_API uint32_t KIVOLIB_UnregisterApplication(ApplicationHandle handle) {
  return api::Guard([&]() -> ResultCode {
    if (!platform::LibraryInitialized.load()) return kNotInitialized;
    if (!protocol::IsValidSession(handle)) return kInvalidParameter;
    return api::UnregisterSession(protocol::FromHandle(handle));
  });
}
