#include "device/request_log.h"

namespace kivo::device {

size_t RequestLog::Append(const RequestLogEntry& entry) {
  void (*listener)(const RequestLogEntry&, void*) = nullptr;
  void* context = nullptr;
  size_t n;
  {
    std::lock_guard<std::mutex> lock(lock_);
    entries_.push_back(entry);
    n = entries_.size() - 1;
    listener = listener_;
    context = context_;
  }
  if (listener != nullptr) listener(entry, context);
  return n;
}

void RequestLog::Update(size_t n, const RequestLogEntry& roadFields) {
  std::lock_guard<std::mutex> lock(lock_);
  if (n >= entries_.size()) return;
  RequestLogEntry& e = entries_[n];
  e.road = roadFields.road;
  e.path = roadFields.path;
  e.connectionId = roadFields.connectionId;
  e.httpStatus = roadFields.httpStatus;
  e.authScheme = roadFields.authScheme;
}

std::vector<RequestLogEntry> RequestLog::Snapshot() const {
  std::lock_guard<std::mutex> lock(lock_);
  return entries_;
}

void RequestLog::Clear() {
  std::lock_guard<std::mutex> lock(lock_);
  entries_.clear();
}

void RequestLog::SetListener(void (*listener)(const RequestLogEntry&, void*), void* context) {
  std::lock_guard<std::mutex> lock(lock_);
  listener_ = listener;
  context_ = context;
}

}  // namespace kivo::device
