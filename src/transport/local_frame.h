// The byte forms of the local channel to the device of this machine, shared
// by the library's client side and every provider (the emulator's included).
//
// One transaction is one connection: one request frame, one reply frame.
//   frame:   u32 little-endian byte count n (at most 1 MiB), then n bytes
//   request: "WmiBrenmarkKivoTransaction" NUL escaped-request
//   reply:   u32 little-endian provider status; status 0 is followed by the
//            escaped response, any other status ends the frame
//
// Escaping keeps zero bytes out of the message, which providers carry as
// text that a zero byte would end: a message of even length without zero
// bytes travels unchanged; otherwise every zero byte
// is followed by 0x01, an odd result is padded with one zero byte, and two
// zero bytes follow. Reading: a non-zero byte is a message byte; a zero byte
// that is the last byte ends the message; any other zero byte is a message
// byte 0x00 and the byte after it is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/buffer.h"
#include "platform/result.h"
#include "transport/socket_io.h"

namespace kivo::transport {

// The method name every provider expects: fixed by the wire, which is why
// it keeps the other platform's words.
constexpr char kLocalMethodName[] = "WmiBrenmarkKivoTransaction";
constexpr size_t kMaxFrameSize = 1u << 20;

// Provider statuses of a reply frame.
constexpr uint32_t kProviderOk = 0;
constexpr uint32_t kProviderNoInstance = 1;
constexpr uint32_t kProviderUnknownMethod = 2;
constexpr uint32_t kProviderMalformedRequest = 3;

// Escapes n bytes into *out. kSuccess, kInvalidParameter for null bytes, or
// kInternalError when memory runs out.
ResultCode EscapeMessage(const uint8_t* bytes, size_t n, std::vector<uint8_t>* out);
// The same, appended to what *out holds already (a frame's first bytes), so
// that a request is escaped straight into the frame that carries it.
ResultCode AppendEscaped(const uint8_t* bytes, size_t n, std::vector<uint8_t>* out);

// Unescapes c bytes of content into a new malloc'd buffer of exactly the
// decoded length. kSuccess, kInvalidParameter for null content, or
// kInternalError when memory runs out (then *outLength already holds the
// decoded length and *out is null).
ResultCode UnescapeMessage(const uint8_t* content, size_t c, platform::MallocBuffer* out, uint32_t* outLength);

// The byte counts a reader accepts in a frame.
struct FrameBounds {
  size_t min = 0;
  size_t max = kMaxFrameSize;
};

// Frame I/O on a connected stream socket, with the exact-length helpers of
// socket_io.h and their optional limit.
//
// ReadFrame reads one frame's bytes into *out. kSuccess; kLocalTransportFailed
// for a count outside bounds (refused on the count, before any of its bytes
// is waited for; errno EMSGSIZE), a failing socket or a stream that ends
// early (errno as socket_io.h leaves it); kInternalError when the frame
// cannot be held in memory.
//
// WriteFrame refuses a frame above kMaxFrameSize (errno EMSGSIZE).
bool WriteFrame(int fd, const uint8_t* data, size_t length, const IoLimit& limit = {});
ResultCode ReadFrame(int fd, std::vector<uint8_t>* out, const FrameBounds& bounds, const IoLimit& limit = {});

}  // namespace kivo::transport
