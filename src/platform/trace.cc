#include "platform/trace.h"

#include <atomic>
#include <mutex>

namespace kivo::platform {

namespace {

struct Hook {
  KIVOLIB_TraceHook function = nullptr;
  void* context = nullptr;
};

std::atomic<bool> gEnabled{false};
std::mutex gLock;  // guards gHook; taken only while tracing is on
Hook gHook;

}  // namespace

void SetTraceHook(KIVOLIB_TraceHook hook, void* context) {
  std::lock_guard<std::mutex> lock(gLock);
  gHook = Hook{hook, context};
  gEnabled.store(hook != nullptr, std::memory_order_release);
}

bool TraceEnabled() { return gEnabled.load(std::memory_order_relaxed); }

void EmitTrace(const KIVOLIB_TraceRecord& record) {
  if (!TraceEnabled()) return;
  Hook hook;
  {
    std::lock_guard<std::mutex> lock(gLock);
    hook = gHook;
  }
  if (hook.function != nullptr) hook.function(&record, hook.context);
}

}  // namespace kivo::platform
