#include "transport/exchange_detail.h"

#include <cstring>

namespace kivo::transport {

namespace {

thread_local ExchangeDetail tLastFailed;

}  // namespace

void SetExchangeReason(ExchangeDetail* detail, const char* text) {
  detail->reason[0] = '\0';
  if (text == nullptr) return;
  const size_t n = strnlen(text, kExchangeReasonSize - 1);
  std::memcpy(detail->reason, text, n);
  detail->reason[n] = '\0';
}

const ExchangeDetail& LastFailedExchange() { return tLastFailed; }

void RecordFailedExchange(const ExchangeDetail& detail) { tLastFailed = detail; }

}  // namespace kivo::transport
