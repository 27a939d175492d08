#include "transport/local_frame.h"

#include <cerrno>
#include <new>

#include "base/bytes.h"

namespace kivo::transport {

ResultCode EscapeMessage(const uint8_t* bytes, size_t n, std::vector<uint8_t>* out) {
  if (bytes == nullptr) return kInvalidParameter;
  out->clear();
  return AppendEscaped(bytes, n, out);
}

ResultCode AppendEscaped(const uint8_t* bytes, size_t n, std::vector<uint8_t>* out) {
  if (bytes == nullptr) return kInvalidParameter;
  size_t zeros = 0;
  for (size_t i = 0; i < n; ++i) zeros += bytes[i] == 0 ? 1 : 0;
  size_t m = n + zeros;
  if (m % 2 != 0) m += 1;
  const size_t start = out->size();
  try {
    if (m == n) {
      out->insert(out->end(), bytes, bytes + n);
      return kSuccess;
    }
    out->resize(start + m + 2, 0);
  } catch (const std::bad_alloc&) {
    return kInternalError;
  }
  uint8_t* p = out->data() + start;
  for (size_t i = 0; i < n; ++i) {
    *p++ = bytes[i];
    if (bytes[i] == 0) *p++ = 0x01;
  }
  return kSuccess;  // the padding and the two final zero bytes are already zero
}

namespace {

// Walks the content by the reading rule; with out null only counts.
size_t Unescape(const uint8_t* content, size_t c, uint8_t* out) {
  size_t n = 0;
  for (size_t i = 0; i < c; ++i) {
    uint8_t b = content[i];
    if (b == 0) {
      if (i + 1 == c) break;  // a final zero byte ends the message
      ++i;                    // the byte after an escaped zero is skipped
    }
    if (out != nullptr) out[n] = b;
    ++n;
  }
  return n;
}

}  // namespace

ResultCode UnescapeMessage(const uint8_t* content, size_t c, platform::MallocBuffer* out, uint32_t* outLength) {
  if (content == nullptr) return kInvalidParameter;
  size_t n = Unescape(content, c, nullptr);
  *outLength = static_cast<uint32_t>(n);
  platform::MallocBuffer buffer = platform::AllocateBuffer(n);
  if (!buffer) {
    out->reset();
    return kInternalError;
  }
  Unescape(content, c, buffer.get());
  *out = std::move(buffer);
  return kSuccess;
}

bool WriteFrame(int fd, const uint8_t* data, size_t length, const IoLimit& limit) {
  if (length > kMaxFrameSize) {
    errno = EMSGSIZE;
    return false;
  }
  uint8_t count[4];
  base::StoreU32(count, static_cast<uint32_t>(length));
  return WriteExactly(fd, count, sizeof count, limit) && WriteExactly(fd, data, length, limit);
}

ResultCode ReadFrame(int fd, std::vector<uint8_t>* out, const FrameBounds& bounds, const IoLimit& limit) {
  uint8_t count[4];
  if (!ReadExactly(fd, count, sizeof count, limit)) return kLocalTransportFailed;
  const uint32_t n = base::LoadU32(count);
  if (n < bounds.min || n > bounds.max) {
    errno = EMSGSIZE;
    return kLocalTransportFailed;
  }
  try {
    out->resize(n);
  } catch (const std::bad_alloc&) {
    return kInternalError;
  }
  return ReadExactly(fd, out->data(), n, limit) ? kSuccess : kLocalTransportFailed;
}

}  // namespace kivo::transport
