// Random bytes for values that go out in the clear and must merely be
// unpredictable and never repeat, such as the client nonce of each HTTP
// Digest answer.
//
// Each thread draws them from OpenSSL's generator a block at a time and hands
// them out from its own pool, so a transaction neither takes the generator's
// lock nor makes the system call with which the generator checks for a fork.
// The bytes are the generator's own; a forked child throws away the pool it
// inherited (its parent hands out the same bytes) and draws a fresh one.
// Bytes handed out are wiped from the pool; what a thread leaves is wiped
// when it ends.
//
// Not for keys or anything kept secret: those come from RAND_bytes directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo::platform {

// Fills n bytes (at most kMaxRandomDraw); false when the generator refused,
// with out left unspecified.
bool RandomBytes(uint8_t* out, size_t n) noexcept;

constexpr size_t kMaxRandomDraw = 64;

}  // namespace kivo::platform
