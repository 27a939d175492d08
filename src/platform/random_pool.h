// Random bytes for values that go out in the clear and must merely be
// unpredictable and never repeat, such as the client nonce of each HTTP
// Digest answer.
//
// Each thread draws them from the kernel's generator (FillRandom) a block at
// a time and hands them out from its own pool, so a transaction takes no
// lock and, most of the time, makes no system call for them. A forked child
// throws away the pool it inherited (its parent hands out the same bytes)
// and draws a fresh one.
// Bytes handed out are wiped from the pool; what a thread leaves is wiped
// when it ends.
//
// Not for keys or anything kept secret: those come from FillRandom directly,
// so that no copy of them waits in a pool.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo::platform {

// Fills n bytes (at most kMaxRandomDraw); false when the generator refused,
// with out left unspecified.
bool RandomBytes(uint8_t* out, size_t n) noexcept;

constexpr size_t kMaxRandomDraw = 64;

}  // namespace kivo::platform
