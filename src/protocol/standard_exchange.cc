#include "protocol/standard_exchange.h"

#include <optional>

#include "platform/buffer.h"
#include "platform/password_protection.h"
#include "protocol/framing.h"
#include "transport/dispatcher.h"

namespace kivo::protocol {

namespace {

// The clear password of one transaction, released when it goes out of scope.
class ClearPassword {
 public:
  explicit ClearPassword(const ApplicationSession& session) {
    uint32_t size = session.ProtectedPasswordSize;  // a copy: the session's size never changes
    if (platform::UnprotectPassword(session.ProtectedPassword, &size, &clear_) != kSuccess) clear_ = nullptr;
  }
  ~ClearPassword() { platform::ReleaseProtectedBuffer(clear_); }
  ClearPassword(const ClearPassword&) = delete;
  ClearPassword& operator=(const ClearPassword&) = delete;
  const char16_t* get() const { return clear_; }

 private:
  char16_t* clear_ = nullptr;
};

}  // namespace

ResultCode RunExchange(ApplicationSession* session, const ExchangeSpec& exchange) {
  const bool authenticated = CommandTable[exchange.index].Mode == AuthMode::kAuthenticated;
  MessageBuffer buffer(session->MaxMessageSize);
  buffer.AppendZeros(kRequestPrefixSize);
  if (authenticated && exchange.withApplicationId) buffer.AppendU32(session->ApplicationId);
  if (exchange.appendParameters) exchange.appendParameters(buffer);

  ResultCode result = BuildRequest(session, exchange.index, buffer);
  if (result != kSuccess) return result;

  transport::TransactionOutcome outcome;
  {
    ClearCredentials route{session->TargetUrl, session->UserName, nullptr, session->Options};
    std::optional<ClearPassword> password;
    if (exchange.credentials != nullptr) {
      route = *exchange.credentials;
    } else {
      route.password = password.emplace(*session).get();
    }
    const transport::TransactionRequest request =
        transport::RequestFor(route.url, route.userName, route.password, route.options, buffer.data(), buffer.size());
    result = transport::ExecuteTransaction(request, &outcome, &session->LastNetworkError);
  }
  if (!outcome.response || result != kSuccess) return result;
  if (exchange.alternateTarget != nullptr) *exchange.alternateTarget = outcome.alternateTarget;

  base::ByteView response(outcome.response.get(), outcome.responseLength);
  const uint32_t expected = exchange.expectedResponseSize ? exchange.expectedResponseSize(response) : 0;
  result = CheckResponse(session, exchange.index, expected, response.data(), outcome.responseLength);
  if (result == kSuccess && exchange.copyResults) result = exchange.copyResults(response);
  if (exchange.wipeResponse) platform::SecureZero(outcome.response.get(), outcome.responseLength);
  return result;
}

namespace {
// Where the results of a list or data response lie (ListValue, N, entries;
// or N, then the data).
constexpr size_t kListValueOffset = 28;
constexpr size_t kListCountOffset = 32;
constexpr size_t kDataLengthOffset = 28;

uint32_t SaturatingSize(uint64_t size) { return size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size); }
}  // namespace

uint32_t ListResponseSize(base::ByteView response) {
  base::ByteReader reader(response);
  uint32_t n = 0;
  if (!reader.Skip(kListCountOffset) || !reader.U32(&n)) return 0;
  return SaturatingSize(48ull + 4ull * n);
}

ResultCode CopyListResults(base::ByteView response, uint32_t* listValue, uint32_t* count, uint32_t* entries) {
  base::ByteReader reader(response);
  uint32_t value = 0;
  uint32_t n = 0;
  if (!reader.Skip(kListValueOffset) || !reader.U32(&value) || !reader.U32(&n)) return kGeneralFailure;
  const uint32_t k = n < *count ? n : *count;
  if (!reader.CopyOut(entries, static_cast<size_t>(k) * 4)) return kGeneralFailure;
  *listValue = value;
  *count = k;
  return kSuccess;
}

uint32_t DataResponseSize(base::ByteView response) {
  base::ByteReader reader(response);
  uint32_t n = 0;
  if (!reader.Skip(kDataLengthOffset) || !reader.U32(&n)) return 0;
  return SaturatingSize(44ull + n);
}

}  // namespace kivo::protocol
