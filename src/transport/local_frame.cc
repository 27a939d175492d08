#include "transport/local_frame.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivo::transport {

uint32_t EncodeInputBuffer(const uint8_t* bytes, size_t n, std::vector<uint8_t>* out) {
  if (bytes == nullptr) return kCodecFailed;
  out->clear();
  return AppendEscaped(bytes, n, out);
}

uint32_t AppendEscaped(const uint8_t* bytes, size_t n, std::vector<uint8_t>* out) {
  if (bytes == nullptr) return kCodecFailed;
  size_t zeros = 0;
  for (size_t i = 0; i < n; ++i) zeros += bytes[i] == 0 ? 1 : 0;
  size_t m = n + zeros;
  if (m % 2 != 0) m += 1;
  const size_t start = out->size();
  try {
    if (m == n) {
      out->insert(out->end(), bytes, bytes + n);
      return 0;
    }
    out->resize(start + m + 2, 0);
  } catch (const std::bad_alloc&) {
    return kCodecOutOfMemory;
  }
  uint8_t* p = out->data() + start;
  for (size_t i = 0; i < n; ++i) {
    *p++ = bytes[i];
    if (bytes[i] == 0) *p++ = 0x01;
  }
  return 0;  // the padding and the two final zero bytes are already zero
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

uint32_t DecodeOutputBuffer(const uint8_t* content, size_t c, platform::MallocBuffer* out, uint32_t* outLength) {
  if (content == nullptr) return kCodecFailed;
  size_t n = Unescape(content, c, nullptr);
  *outLength = static_cast<uint32_t>(n);
  platform::MallocBuffer buffer = platform::AllocateBuffer(n);
  if (!buffer) {
    out->reset();
    return kCodecOutOfMemory;
  }
  Unescape(content, c, buffer.get());
  *out = std::move(buffer);
  return 0;
}

bool ReadExactly(int fd, void* data, size_t n) {
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteExactly(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFrame(int fd, const uint8_t* data, size_t length) {
  if (length > kMaxFrameSize) return false;
  uint8_t count[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                      static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
  return WriteExactly(fd, count, sizeof count) && WriteExactly(fd, data, length);
}

namespace {

using Clock = std::chrono::steady_clock;

// A frame read with readExactly(data, n), which reads all n bytes or fails:
// the count, its limit, then the bytes.
template <typename ReadAll>
bool ReadFrameWith(ReadAll&& readExactly, std::vector<uint8_t>* out, size_t maxSize) {
  uint8_t count[4];
  if (!readExactly(count, sizeof count)) return false;
  uint32_t n = static_cast<uint32_t>(count[0]) | (static_cast<uint32_t>(count[1]) << 8) |
               (static_cast<uint32_t>(count[2]) << 16) | (static_cast<uint32_t>(count[3]) << 24);
  if (n > maxSize) return false;
  try {
    out->resize(n);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return readExactly(out->data(), n);
}

}  // namespace

bool ReadFrame(int fd, std::vector<uint8_t>* out, size_t maxSize) {
  return ReadFrameWith([fd](uint8_t* data, size_t n) { return ReadExactly(fd, data, n); }, out, maxSize);
}

ssize_t ReadSomeBefore(int fd, Clock::time_point deadline, std::chrono::milliseconds wait, uint8_t* data, size_t n) {
  for (;;) {
    // Rounded up: a wait cut to 0 ms would give up before the deadline.
    const auto left = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    pollfd p{fd, POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30))) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) errno = ETIMEDOUT;
    if (ready <= 0) return -1;
    const ssize_t r = ::read(fd, data, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

bool ReadFrame(int fd, std::vector<uint8_t>* out, size_t maxSize, Clock::time_point deadline,
               std::chrono::milliseconds wait) {
  auto readExactly = [&](uint8_t* data, size_t n) {
    while (n > 0) {
      const ssize_t r = ReadSomeBefore(fd, deadline, wait, data, n);
      if (r <= 0) return false;
      data += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  };
  return ReadFrameWith(readExactly, out, maxSize);
}

}  // namespace kivo::transport
