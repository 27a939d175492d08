// The byte forms of the local channel to the device of this machine, shared
// by the library's client side and every provider (the emulator's included).
//
// One transaction is one connection: one request frame, one reply frame.
//   frame:   u32 little-endian byte count n (at most 1 MiB), then n bytes
//   request: "WmiBrenmarkKivoTransaction" NUL escaped-request
//   reply:   u32 little-endian provider status; status 0 is followed by the
//            escaped response, any other status ends the frame
//
// Escaping keeps zero bytes out of the string-typed parameters: a message of
// even length without zero bytes travels unchanged; otherwise every zero byte
// is followed by 0x01, an odd result is padded with one zero byte, and two
// zero bytes follow. Reading: a non-zero byte is a message byte; a zero byte
// that is the last byte ends the message; any other zero byte is a message
// byte 0x00 and the byte after it is skipped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/buffer.h"

namespace kivo::transport {

constexpr char kLocalMethodName[] = "WmiBrenmarkKivoTransaction";
constexpr size_t kMaxFrameSize = 1u << 20;

// Provider statuses of a reply frame.
constexpr uint32_t kProviderOk = 0;
constexpr uint32_t kProviderNoInstance = 1;
constexpr uint32_t kProviderUnknownMethod = 2;
constexpr uint32_t kProviderMalformedRequest = 3;

// Instrumentation statuses of the codec.
constexpr uint32_t kCodecFailed = 0x80041001;       // null input
constexpr uint32_t kCodecOutOfMemory = 0x80041006;  // allocation failed

// Escapes n bytes into *out. 0, kCodecFailed for null bytes, or
// kCodecOutOfMemory.
uint32_t EncodeInputBuffer(const uint8_t* bytes, size_t n, std::vector<uint8_t>* out);
// The same, appended to what *out holds already (a frame's first bytes), so
// that a request is escaped straight into the frame that carries it.
uint32_t AppendEscaped(const uint8_t* bytes, size_t n, std::vector<uint8_t>* out);

// Unescapes c bytes of content into a new malloc'd buffer of exactly the
// decoded length. 0, kCodecFailed for null content, or kCodecOutOfMemory
// (then *outLength already holds the decoded length and *out is null).
uint32_t DecodeOutputBuffer(const uint8_t* content, size_t c, platform::MallocBuffer* out, uint32_t* outLength);

// Frame I/O on a connected stream socket, restarting after signals. Writes
// never raise SIGPIPE. ReadFrame refuses a count above maxSize and a stream
// that ends early (false in both cases).
bool WriteFrame(int fd, const uint8_t* data, size_t length);
bool ReadFrame(int fd, std::vector<uint8_t>* out, size_t maxSize = kMaxFrameSize);
// The same for a peer that may stall: each receive waits at most `wait`
// and none goes past the deadline; false, errno ETIMEDOUT, when either
// passes. (A provider reads its request this way.)
bool ReadFrame(int fd, std::vector<uint8_t>* out, size_t maxSize, std::chrono::steady_clock::time_point deadline,
               std::chrono::milliseconds wait);

// Reads up to n bytes as ReadFrame with limits does: what read() returns,
// or -1 with errno ETIMEDOUT when no byte came in time.
ssize_t ReadSomeBefore(int fd, std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds wait,
                       uint8_t* data, size_t n);

// Reads or writes exactly n bytes; false on error or end of stream.
bool ReadExactly(int fd, void* data, size_t n);
bool WriteExactly(int fd, const void* data, size_t n);

}  // namespace kivo::transport
