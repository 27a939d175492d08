// Reads one HTTP/1.1 response as its bytes arrive from a connection: the
// status line and headers, any interim (1xx) responses before it, and the
// body framed by Content-Length, by chunks or by the end of the connection.
//
// What it reads goes to the same two callbacks libcurl would call: every
// header line as received (its line end included, the blank line that ends
// the headers too), the body decoded from its chunks. A callback that takes
// fewer bytes than it was given stops the reading, as it stops libcurl.
//
// Every length a peer sends is checked before it is used: a header line
// above kMaxResponseHeaderLine, headers above kMaxResponseHeaders in all
// (interim responses included), a chunk size that does not fit, or framing
// that contradicts itself fail the response; the body's own cap is the body
// callback's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivo::transport {

constexpr size_t kMaxResponseHeaderLine = 100 * 1024;
constexpr size_t kMaxResponseHeaders = 300 * 1024;

// libcurl's header and write callback signature.
using ResponseCallback = size_t (*)(char* data, size_t size, size_t count, void* context);

class HttpResponseReader {
 public:
  enum class Status {
    kMore,       // the response is not complete yet
    kDone,       // the response is complete
    kStopped,    // a callback took less than it was given
    kMalformed,  // not an HTTP/1.x response, or its framing is broken
    kTooLarge,   // a header line or the headers above their caps
    kTruncated,  // the connection ended before the response did
  };

  HttpResponseReader(ResponseCallback onHeader, ResponseCallback onBody, void* context)
      : onHeader_(onHeader), onBody_(onBody), context_(context) {}

  // Reads what it can of data[0, n): *used is the number of bytes that
  // belong to this response (less than n only once the response is done or
  // has failed).
  Status Feed(const char* data, size_t n, size_t* used);
  // The connection ended: kDone when the body ran to the end of the
  // connection, else kTruncated (or the failure already reached).
  Status End();

  // Whether any byte of a response came.
  bool SawAnything() const { return sawAnything_; }
  // Whether the connection may carry another request once the response is
  // done: HTTP/1.1 without "Connection: close", or HTTP/1.0 asking for
  // keep-alive, and a body not ended by the connection's end nor framed
  // both by Transfer-Encoding and Content-Length.
  bool KeepAlive() const { return keepAlive_; }
  // In words, what went wrong (empty while nothing did).
  const char* Problem() const { return problem_; }

 private:
  enum class Phase { kStatusLine, kHeaders, kLengthBody, kCloseBody, kChunkSize, kChunkData, kChunkEnd, kTrailers, kDone };

  Status Fail(Status status, const char* problem);
  // Takes one line; true when current_ points at a whole one (its '\n'
  // included): in the input itself or, when it came in pieces, in line_.
  bool TakeLine(const char* data, size_t n, size_t* i, size_t cap, bool* tooLong);
  Status OnStatusLine();
  Status OnHeaderLine();
  Status OnHeadersEnd();
  Status OnChunkSizeLine();
  Status Deliver(const char* data, size_t n);

  ResponseCallback onHeader_;
  ResponseCallback onBody_;
  void* context_;
  Phase phase_ = Phase::kStatusLine;
  Status failed_ = Status::kMore;
  const char* problem_ = "";
  std::string line_;
  const char* current_ = nullptr;
  size_t currentSize_ = 0;
  size_t headerBytes_ = 0;
  bool sawAnything_ = false;
  int status_ = 0;
  bool http10_ = false;
  bool keepAlive_ = false;
  bool connectionClose_ = false;
  bool connectionKeepAlive_ = false;
  bool chunked_ = false;
  bool transferEncoding_ = false;  // any Transfer-Encoding, chunked or not
  bool hasLength_ = false;
  uint64_t length_ = 0;   // Content-Length, or what is left of it or of the chunk
};

}  // namespace kivo::transport
