#include "device/request_log.h"

namespace kivo::device {

size_t RequestLog::Append(const RequestLogEntry& entry) {
  void (*listener)(const RequestLogEntry&, void*) = nullptr;
  void* context = nullptr;
  size_t n;
  // Copied before and freed after the lock, which every request of every
  // road takes: under it, only the entry moves.
  RequestLogEntry copy;
  if (capacity_ != 0) copy = entry;
  RequestLogEntry dropped;
  {
    std::lock_guard<std::mutex> lock(lock_);
    n = first_ + entries_.size();
    if (capacity_ == 0) {
      ++first_;
    } else {
      if (entries_.size() >= capacity_) {
        dropped = std::move(entries_.front());
        entries_.pop_front();
        ++first_;
      }
      entries_.push_back(std::move(copy));
    }
    listener = listener_;
    context = context_;
  }
  if (listener != nullptr) listener(entry, context);
  return n;
}

void RequestLog::Update(size_t n, const RequestLogEntry& roadFields) {
  std::lock_guard<std::mutex> lock(lock_);
  if (n < first_ || n - first_ >= entries_.size()) return;
  RequestLogEntry& e = entries_[n - first_];
  e.road = roadFields.road;
  e.path = roadFields.path;
  e.connectionId = roadFields.connectionId;
  e.httpStatus = roadFields.httpStatus;
  e.authScheme = roadFields.authScheme;
}

std::vector<RequestLogEntry> RequestLog::Snapshot() const {
  std::lock_guard<std::mutex> lock(lock_);
  return std::vector<RequestLogEntry>(entries_.begin(), entries_.end());
}

void RequestLog::Clear() {
  std::lock_guard<std::mutex> lock(lock_);
  // Release the deque's blocks too, not just its elements.
  std::deque<RequestLogEntry>().swap(entries_);
  first_ = 0;
}

void RequestLog::SetListener(void (*listener)(const RequestLogEntry&, void*), void* context) {
  std::lock_guard<std::mutex> lock(lock_);
  listener_ = listener;
  context_ = context;
}

}  // namespace kivo::device
