#include "api/unregister.h"

#include "api/boundary.h"
#include "api/session_access.h"
#include "kivolib.h"
#include "protocol/session_list.h"
#include "protocol/standard_exchange.h"

namespace kivo::api {

ResultCode UnregisterSession(protocol::ApplicationSession* session) {
  protocol::ExchangeSpec exchange;
  exchange.index = protocol::command::kUnregisterApplication;
  exchange.expectedResponseSize = [](base::ByteView) { return 40u; };
  ResultCode result = protocol::RunExchange(session, exchange);
  if (result == kSuccess) protocol::RemoveSession(session);
  return result;
}

}  // namespace kivo::api

using namespace kivo;

extern "C" KIVOLIB_API uint32_t KIVOLIB_UnregisterApplication(ApplicationHandle handle) {
  return api::Guard([&]() -> ResultCode { return api::WithSession(handle, api::UnregisterSession); });
}
