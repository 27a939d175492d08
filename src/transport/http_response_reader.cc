#include "transport/http_response_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/ascii.h"

namespace kivo::transport {

namespace {

// A chunk-size line carries at most this much (hex digits, extensions).
constexpr size_t kMaxChunkSizeLine = 4096;
// Hex digits of a chunk size: 15 fit in 64 bits with room to spare.
constexpr size_t kMaxChunkDigits = 15;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// The length of a line without its "\r\n" or "\n".
size_t LineLength(const char* line, size_t n) {
  if (n > 0 && line[n - 1] == '\n') --n;
  if (n > 0 && line[n - 1] == '\r') --n;
  return n;
}

// Whether the comma-separated list [p, p + n) holds token (lower case).
bool ListHas(const char* p, size_t n, const char* token) {
  size_t i = 0;
  while (i < n) {
    while (i < n && (IsSpace(p[i]) || p[i] == ',')) ++i;
    size_t end = i;
    while (end < n && p[end] != ',') ++end;
    size_t last = end;
    while (last > i && IsSpace(p[last - 1])) --last;
    if (last > i && base::EqualsNoCase(p + i, last - i, token)) return true;
    i = end;
  }
  return false;
}

// Whether the start of a status line [p, p + n) can still become "HTTP/1.0"
// or "HTTP/1.1".
bool CouldBeStatusLine(const char* p, size_t n) {
  static const char kStart[] = "HTTP/1.";
  const size_t k = std::min(n, sizeof kStart - 1);
  if (std::memcmp(p, kStart, k) != 0) return false;
  return n <= k || p[k] == '0' || p[k] == '1';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = base::AsciiLower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

}  // namespace

HttpResponseReader::Status HttpResponseReader::Fail(Status status, const char* problem) {
  failed_ = status;
  problem_ = problem;
  keepAlive_ = false;
  return status;
}

bool HttpResponseReader::TakeLine(const char* data, size_t n, size_t* i, size_t cap, bool* tooLong) {
  const char* start = data + *i;
  const size_t left = n - *i;
  const void* newline = std::memchr(start, '\n', left);
  const size_t piece = newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - start) + 1 : left;
  if (piece > cap - line_.size()) {
    *tooLong = true;
    return false;
  }
  *i += piece;
  if (newline != nullptr && line_.empty()) {
    // The whole line is in this piece of input: read where it lies.
    current_ = start;
    currentSize_ = piece;
    return true;
  }
  line_.append(start, piece);
  if (newline == nullptr) return false;
  current_ = line_.data();
  currentSize_ = line_.size();
  return true;
}

HttpResponseReader::Status HttpResponseReader::OnStatusLine() {
  // "HTTP/1.x 123" followed by a space or the line's end.
  const size_t n = LineLength(current_, currentSize_);
  const char* p = current_;
  if (n < 12 || std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') || p[8] != ' ') {
    return Fail(Status::kMalformed, "the server's answer is not an HTTP/1.x response");
  }
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (p[i] < '0' || p[i] > '9') return Fail(Status::kMalformed, "the server's status line has no status code");
    status = status * 10 + (p[i] - '0');
  }
  if (n > 12 && p[12] != ' ') return Fail(Status::kMalformed, "the server's status line has no status code");
  if (status < 100) return Fail(Status::kMalformed, "the server's status line has no status code");
  status_ = status;
  http10_ = p[7] == '0';
  chunked_ = false;
  transferEncoding_ = false;
  hasLength_ = false;
  length_ = 0;
  connectionClose_ = false;
  connectionKeepAlive_ = false;
  if (onHeader_(const_cast<char*>(current_), 1, currentSize_, context_) != currentSize_) {
    return Fail(Status::kStopped, "the response was refused");
  }
  phase_ = Phase::kHeaders;
  return Status::kMore;
}

HttpResponseReader::Status HttpResponseReader::OnHeaderLine() {
  const size_t n = LineLength(current_, currentSize_);
  if (n == 0) return OnHeadersEnd();
  if (onHeader_(const_cast<char*>(current_), 1, currentSize_, context_) != currentSize_) {
    return Fail(Status::kStopped, "the response was refused");
  }
  if (status_ < 200) return Status::kMore;  // an interim response frames nothing
  const char* p = current_;
  const void* colon = std::memchr(p, ':', n);
  if (colon == nullptr) return Status::kMore;
  const size_t nameLength = static_cast<size_t>(static_cast<const char*>(colon) - p);
  size_t v = nameLength + 1;
  size_t end = n;
  while (v < end && IsSpace(p[v])) ++v;
  while (end > v && IsSpace(p[end - 1])) --end;
  if (base::EqualsNoCase(p, nameLength, "content-length")) {
    if (v == end || end - v > 19) return Fail(Status::kMalformed, "the server sent an unreadable Content-Length");
    uint64_t length = 0;
    for (size_t i = v; i < end; ++i) {
      if (p[i] < '0' || p[i] > '9') return Fail(Status::kMalformed, "the server sent an unreadable Content-Length");
      length = length * 10 + static_cast<uint64_t>(p[i] - '0');
    }
    if (hasLength_ && length != length_) return Fail(Status::kMalformed, "the server sent two different Content-Lengths");
    hasLength_ = true;
    length_ = length;
  } else if (base::EqualsNoCase(p, nameLength, "transfer-encoding")) {
    transferEncoding_ = true;
    if (ListHas(p + v, end - v, "chunked")) chunked_ = true;
  } else if (base::EqualsNoCase(p, nameLength, "connection")) {
    if (ListHas(p + v, end - v, "close")) connectionClose_ = true;
    if (ListHas(p + v, end - v, "keep-alive")) connectionKeepAlive_ = true;
  }
  return Status::kMore;
}

HttpResponseReader::Status HttpResponseReader::OnHeadersEnd() {
  if (onHeader_(const_cast<char*>(current_), 1, currentSize_, context_) != currentSize_) {
    return Fail(Status::kStopped, "the response was refused");
  }
  if (status_ < 200) {
    // 100 Continue and its kind come before the response itself; a switch
    // of protocols was never asked for.
    if (status_ == 101) return Fail(Status::kMalformed, "the server switched protocols unasked");
    phase_ = Phase::kStatusLine;
    return Status::kMore;
  }
  keepAlive_ = http10_ ? connectionKeepAlive_ && !connectionClose_ : !connectionClose_;
  // A response framed both by Transfer-Encoding and by Content-Length, or
  // by a Transfer-Encoding an HTTP/1.0 server cannot send, is still read
  // (chunks first), but where it ends is in doubt: what follows it on the
  // connection could be the rest of it, so no next response is read there.
  if (transferEncoding_ && (hasLength_ || http10_)) keepAlive_ = false;
  if (status_ == 204 || status_ == 304) {
    phase_ = Phase::kDone;
  } else if (chunked_) {
    phase_ = Phase::kChunkSize;  // chunks frame the body, whatever Content-Length says
  } else if (hasLength_) {
    phase_ = length_ == 0 ? Phase::kDone : Phase::kLengthBody;
  } else {
    phase_ = Phase::kCloseBody;
    keepAlive_ = false;
  }
  return phase_ == Phase::kDone ? Status::kDone : Status::kMore;
}

HttpResponseReader::Status HttpResponseReader::OnChunkSizeLine() {
  const size_t n = LineLength(current_, currentSize_);
  const char* p = current_;
  uint64_t size = 0;
  size_t i = 0;
  while (i < n && HexValue(p[i]) >= 0) {
    if (i == kMaxChunkDigits) return Fail(Status::kMalformed, "the server sent a chunk size that does not fit");
    size = size * 16 + static_cast<uint64_t>(HexValue(p[i]));
    ++i;
  }
  if (i == 0) return Fail(Status::kMalformed, "the server sent a chunk without a size");
  while (i < n && IsSpace(p[i])) ++i;
  if (i < n && p[i] != ';') return Fail(Status::kMalformed, "the server sent a chunk without a size");
  length_ = size;
  phase_ = size == 0 ? Phase::kTrailers : Phase::kChunkData;
  return Status::kMore;
}

HttpResponseReader::Status HttpResponseReader::Deliver(const char* data, size_t n) {
  if (n == 0) return Status::kMore;
  if (onBody_(const_cast<char*>(data), 1, n, context_) != n) return Fail(Status::kStopped, "the response was refused");
  return Status::kMore;
}

HttpResponseReader::Status HttpResponseReader::Feed(const char* data, size_t n, size_t* used) {
  *used = 0;
  if (failed_ != Status::kMore) return failed_;
  if (phase_ == Phase::kDone) return Status::kDone;
  if (n > 0) sawAnything_ = true;
  size_t i = 0;
  Status status = Status::kMore;
  try {
    while (i < n && status == Status::kMore && phase_ != Phase::kDone) {
      bool tooLong = false;
      switch (phase_) {
        case Phase::kStatusLine:
        case Phase::kHeaders:
        case Phase::kTrailers: {
          const size_t before = i;
          const size_t totalCap = kMaxResponseHeaders - headerBytes_ + line_.size();
          const bool totalBinds = totalCap < kMaxResponseHeaderLine;
          const bool whole = TakeLine(data, n, &i, totalBinds ? totalCap : kMaxResponseHeaderLine, &tooLong);
          headerBytes_ += i - before;
          if (tooLong) {
            status = Fail(Status::kTooLarge, totalBinds
                                                 ? "the server's headers are larger than the transport accepts"
                                                 : "the server sent a header line longer than the transport accepts");
            break;
          }
          if (!whole) {
            // Another protocol's greeting, or a TLS alert, fails at its
            // first bytes, not after 100 KiB or at the connection's end.
            if (phase_ == Phase::kStatusLine && !CouldBeStatusLine(line_.data(), line_.size())) {
              status = Fail(Status::kMalformed, "the server's answer is not an HTTP/1.x response");
            }
            break;
          }
          if (phase_ == Phase::kStatusLine) {
            status = OnStatusLine();
          } else if (phase_ == Phase::kHeaders) {
            status = OnHeaderLine();
          } else if (LineLength(current_, currentSize_) == 0) {
            phase_ = Phase::kDone;  // trailers are read and dropped
            status = Status::kDone;
          }
          line_.clear();
          break;
        }
        case Phase::kChunkSize:
        case Phase::kChunkEnd: {
          const bool whole = TakeLine(data, n, &i, kMaxChunkSizeLine, &tooLong);
          if (tooLong) {
            status = Fail(Status::kMalformed, "the server sent an unreadable chunk size");
            break;
          }
          if (!whole) break;
          if (phase_ == Phase::kChunkSize) {
            status = OnChunkSizeLine();
          } else if (LineLength(current_, currentSize_) != 0) {
            status = Fail(Status::kMalformed, "the server sent more chunk data than the chunk's size");
          } else {
            phase_ = Phase::kChunkSize;
          }
          line_.clear();
          break;
        }
        case Phase::kLengthBody:
        case Phase::kChunkData: {
          const size_t take = static_cast<size_t>(std::min<uint64_t>(length_, n - i));
          status = Deliver(data + i, take);
          i += take;
          length_ -= take;
          if (status == Status::kMore && length_ == 0) {
            if (phase_ == Phase::kLengthBody) {
              phase_ = Phase::kDone;
              status = Status::kDone;
            } else {
              phase_ = Phase::kChunkEnd;
            }
          }
          break;
        }
        case Phase::kCloseBody:
          status = Deliver(data + i, n - i);
          i = n;
          break;
        case Phase::kDone:
          break;
      }
    }
  } catch (const std::bad_alloc&) {
    status = Fail(Status::kTooLarge, "out of memory reading the server's headers");
  }
  *used = i;
  if (status == Status::kMore && phase_ == Phase::kDone) status = Status::kDone;
  return status;
}

HttpResponseReader::Status HttpResponseReader::End() {
  if (failed_ != Status::kMore) return failed_;
  if (phase_ == Phase::kDone) return Status::kDone;
  if (phase_ == Phase::kCloseBody) {
    phase_ = Phase::kDone;
    keepAlive_ = false;
    return Status::kDone;
  }
  return Fail(Status::kTruncated, "the connection closed before the response was complete");
}

}  // namespace kivo::transport
