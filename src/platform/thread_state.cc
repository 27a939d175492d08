#include "platform/thread_state.h"

namespace kivo::platform {

namespace {
thread_local bool tPrepared = false;
}

bool IsThreadPrepared() { return tPrepared; }
void SetThreadPrepared(bool prepared) { tPrepared = prepared; }

}  // namespace kivo::platform
