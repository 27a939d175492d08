// Fuzz target: the HTTP/1.1 response reader (transport/http_response_reader.h),
// which reads whatever a server sends, in whatever pieces the connection
// hands it over.
//
// The response is fed in pieces whose sizes the input chooses, with
// callbacks that may take less than they are given, and read once more
// whole with callbacks that take everything up to the same limits. The
// invariants: a Feed uses no more than it was given, and all of it while
// the response goes on; once the response is done or has failed, nothing
// more is used and the outcome stays; what the callbacks were handed came
// from the bytes used, a header line at a time within the caps; and how the
// bytes were split changes neither the outcome, nor the header lines, nor
// the body, nor (where the reading did not stop inside a piece) the bytes
// used.
//
// Input: u8 flags (bits 0-2: how many piece sizes follow; bit 3: the
// connection ends after the input; bit 4: the body callback takes at most
// 16 * limit bytes in all; bit 5: the header callback refuses its
// limit-th line; bit 6: an empty Feed before each piece), the piece sizes (u8 each, used in turn; 0: the rest),
// u8 limit, then the response.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/check.h"
#include "support/trace.h"
#include "transport/http_response_reader.h"

namespace {

using kivo::transport::HttpResponseReader;
using Status = HttpResponseReader::Status;

struct Callbacks {
  size_t bodyRoom = SIZE_MAX;
  size_t refuseHeader = SIZE_MAX;  // the index of the header line refused
  std::vector<std::string> headers;
  std::string body;
  size_t headerBytes = 0;
};

size_t OnHeader(char* data, size_t size, size_t count, void* context) {
  auto* c = static_cast<Callbacks*>(context);
  const size_t n = size * count;
  FUZZ_CHECK(size == 1 && n > 0 && data[n - 1] == '\n', "a header call of %zu x %zu not ending a line", size, count);
  FUZZ_CHECK(std::memchr(data, '\n', n - 1) == nullptr, "a header call holding more than one line");
  FUZZ_CHECK(n <= kivo::transport::kMaxResponseHeaderLine, "a header line of %zu bytes", n);
  if (c->headers.size() == c->refuseHeader) return 0;
  c->headers.emplace_back(data, n);
  c->headerBytes += n;
  FUZZ_CHECK(c->headerBytes <= kivo::transport::kMaxResponseHeaders, "%zu header bytes delivered", c->headerBytes);
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* context) {
  auto* c = static_cast<Callbacks*>(context);
  const size_t n = size * count;
  FUZZ_CHECK(size == 1 && n > 0, "a body call of %zu x %zu", size, count);
  const size_t take = n < c->bodyRoom ? n : c->bodyRoom;
  c->body.append(data, take);
  if (c->bodyRoom != SIZE_MAX) c->bodyRoom -= take;
  return take;
}

struct Outcome {
  Status status = Status::kMore;
  size_t used = 0;
  Callbacks callbacks;
};

const char* Name(Status status) {
  switch (status) {
    case Status::kMore: return "more";
    case Status::kDone: return "done";
    case Status::kStopped: return "stopped";
    case Status::kMalformed: return "malformed";
    case Status::kTooLarge: return "too large";
    case Status::kTruncated: return "truncated";
  }
  return "?";
}

bool Failed(Status status) { return status != Status::kMore && status != Status::kDone; }

Outcome Read(const uint8_t* data, size_t size, const std::vector<uint8_t>& pieces, bool end, bool emptyFeeds,
             const Callbacks& limits) {
  Outcome out;
  out.callbacks = limits;
  HttpResponseReader reader(OnHeader, OnBody, &out.callbacks);
  const char* text = reinterpret_cast<const char*>(data);
  bool sawBytes = false;
  size_t at = 0;
  for (size_t k = 0; out.status == Status::kMore && at < size; ++k) {
    const size_t left = size - at;
    const size_t want = pieces.empty() ? 0 : pieces[k % pieces.size()];
    const size_t piece = want == 0 || want > left ? left : want;
    size_t used = SIZE_MAX;
    if (emptyFeeds) {
      FUZZ_CHECK(reader.Feed(text + at, 0, &used) == Status::kMore && used == 0, "an empty piece changed the reading");
    }
    out.status = reader.Feed(text + at, piece, &used);
    sawBytes = sawBytes || piece > 0;
    FUZZ_CHECK(used <= piece, "used %zu of a piece of %zu", used, piece);
    FUZZ_CHECK(out.status != Status::kMore || used == piece, "more wanted with %zu of %zu unread", piece - used, piece);
    at += used;
  }
  if (end && out.status == Status::kMore) out.status = reader.End();
  out.used = at;
  FUZZ_CHECK(reader.SawAnything() == sawBytes, "SawAnything says %d", reader.SawAnything());
  FUZZ_CHECK(Failed(out.status) == (reader.Problem()[0] != '\0'), "%s with the problem \"%s\"", Name(out.status),
             reader.Problem());
  FUZZ_CHECK(!Failed(out.status) || !reader.KeepAlive(), "keep-alive after a failure");
  const Callbacks& c = out.callbacks;
  FUZZ_CHECK(c.headerBytes + c.body.size() <= at, "%zu header and %zu body bytes delivered from %zu used",
             c.headerBytes, c.body.size(), at);
  FUZZ_CHECK(c.headers.empty() || c.headers[0].compare(0, 7, "HTTP/1.") == 0, "the first header line is no status line");

  // Done or failed, the outcome stays and nothing more is read.
  if (out.status != Status::kMore) {
    const size_t headerLines = c.headers.size();
    const size_t bodyBytes = c.body.size();
    size_t used = SIZE_MAX;
    const size_t rest = size - at;
    FUZZ_CHECK(reader.Feed(text + at, rest, &used) == out.status && used == 0, "read on past the outcome");
    FUZZ_CHECK(reader.Feed(text, size, &used) == out.status && used == 0, "read on past the outcome");
    FUZZ_CHECK(reader.End() == out.status, "the outcome changed at the connection's end");
    FUZZ_CHECK(c.headers.size() == headerLines && c.body.size() == bodyBytes, "callbacks called past the outcome");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  const auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  const uint8_t flags = next();
  std::vector<uint8_t> pieces;
  for (int k = 0; k < (flags & 7); ++k) pieces.push_back(next());
  const uint8_t limit = next();
  const uint8_t* response = data + at;
  const size_t length = size - at;

  Callbacks limits;
  if ((flags & 0x10) != 0) limits.bodyRoom = size_t{limit} * 16;
  if ((flags & 0x20) != 0) limits.refuseHeader = limit;
  const bool end = (flags & 0x08) != 0;

  const bool emptyFeeds = (flags & 0x40) != 0;

  const Outcome split = Read(response, length, pieces, end, emptyFeeds, limits);
  const Outcome whole = Read(response, length, {}, end, false, limits);
  FUZZ_CHECK(split.status == whole.status, "split: %s, whole: %s", Name(split.status), Name(whole.status));
  FUZZ_CHECK(split.callbacks.headers == whole.callbacks.headers, "split: %zu header lines, whole: %zu",
             split.callbacks.headers.size(), whole.callbacks.headers.size());
  FUZZ_CHECK(split.callbacks.body == whole.callbacks.body, "split: %zu body bytes, whole: %zu",
             split.callbacks.body.size(), whole.callbacks.body.size());
  FUZZ_TRACE("%zu piece sizes, end %d: %s, %zu of %zu bytes used, %zu header lines, %zu body bytes",
             pieces.size(), end, Name(split.status), split.used, length, split.callbacks.headers.size(),
             split.callbacks.body.size());
  // A reading that stops inside a piece (a cap, an overlong chunk-size
  // line, a callback taking less) stops where that piece began or ended.
  if (split.status == Status::kDone || split.status == Status::kMore || split.status == Status::kTruncated) {
    FUZZ_CHECK(split.used == whole.used, "split: %zu bytes used, whole: %zu", split.used, whole.used);
  }
  return 0;
}
