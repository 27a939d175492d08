#include "platform/trace.h"

#include <atomic>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace kivo::platform {

namespace {

struct Hook {
  KIVOLIB_TraceHook function = nullptr;
  void* context = nullptr;
};

std::atomic<bool> gEnabled{false};
std::mutex gLock;  // guards gHook; taken only while tracing is on
Hook gHook;

// This thread's open TraceDeferral objects and the records they hold back.
thread_local int tDeferralDepth = 0;
thread_local std::vector<KIVOLIB_TraceRecord> tDeferred;

void Deliver(const KIVOLIB_TraceRecord& record) {
  Hook hook;
  {
    std::lock_guard<std::mutex> lock(gLock);
    hook = gHook;
  }
  if (hook.function != nullptr) hook.function(&record, hook.context);
}

}  // namespace

void SetTraceHook(KIVOLIB_TraceHook hook, void* context) {
  std::lock_guard<std::mutex> lock(gLock);
  gHook = Hook{hook, context};
  gEnabled.store(hook != nullptr, std::memory_order_release);
}

bool TraceEnabled() { return gEnabled.load(std::memory_order_relaxed); }

void EmitTrace(const KIVOLIB_TraceRecord& record) {
  if (!TraceEnabled()) return;
  if (tDeferralDepth == 0) {
    Deliver(record);
    return;
  }
  try {
    tDeferred.push_back(record);
  } catch (const std::bad_alloc&) {
    // Tracing is an observer: a record that cannot be kept is dropped rather
    // than failing the exchange it describes.
  }
}

TraceDeferral::TraceDeferral() { ++tDeferralDepth; }

TraceDeferral::~TraceDeferral() {
  if (--tDeferralDepth != 0) return;
  // The hook may run exchanges of its own, which defer and deliver their
  // records themselves; take this batch out first.
  std::vector<KIVOLIB_TraceRecord> records;
  records.swap(tDeferred);
  for (const KIVOLIB_TraceRecord& record : records) Deliver(record);
}

}  // namespace kivo::platform
