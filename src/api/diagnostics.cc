// Diagnostics that work in every state of the library: the trace hook.
#include "kivolib.h"
#include "platform/trace.h"

extern "C" KIVOLIB_API uint32_t KIVOLIB_SetTraceHook(KIVOLIB_TraceHook hook, void* context) {
  kivo::platform::SetTraceHook(hook, context);
  return KIVOLIB_STATUS_SUCCESS;
}
