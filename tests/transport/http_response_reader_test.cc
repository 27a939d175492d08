// The HTTP/1.1 response reader faces whatever a server sends, in whatever
// pieces the connection hands over. Every case is read whole, one byte at a
// time and (when short) split in two at every position: how the bytes arrive
// must change nothing the caller sees.
#include "transport/http_response_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kivo::transport {
namespace {

using Status = HttpResponseReader::Status;

const char* Name(Status status) {
  switch (status) {
    case Status::kMore: return "kMore";
    case Status::kDone: return "kDone";
    case Status::kStopped: return "kStopped";
    case Status::kMalformed: return "kMalformed";
    case Status::kTooLarge: return "kTooLarge";
    case Status::kTruncated: return "kTruncated";
  }
  return "?";
}

// What the callbacks were handed, and how much they agree to take.
struct Received {
  std::vector<std::string> headers;  // one entry per call: one line each
  std::string body;
  std::string refuseHeaderFrom;      // a header line starting so is refused
  size_t bodyRoom = std::string::npos;
};

size_t OnHeader(char* data, size_t size, size_t count, void* context) {
  auto* received = static_cast<Received*>(context);
  const std::string line(data, size * count);
  if (!received->refuseHeaderFrom.empty() && line.compare(0, received->refuseHeaderFrom.size(),
                                                          received->refuseHeaderFrom) == 0) {
    return 0;
  }
  received->headers.push_back(line);
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* context) {
  auto* received = static_cast<Received*>(context);
  const size_t take = std::min(size * count, received->bodyRoom);
  received->body.append(data, take);
  received->bodyRoom -= received->bodyRoom == std::string::npos ? 0 : take;
  return take;
}

struct Outcome {
  Status status = Status::kMore;
  Received received;
  size_t used = 0;
  bool keepAlive = false;
  bool sawAnything = false;
};

// Feeds input in pieces of the given sizes (the last piece takes the rest)
// until the reader stops asking for more, then ends the connection when
// asked to. Past the response, it must consume nothing more.
Outcome Read(const std::string& input, const std::vector<size_t>& pieces, bool end, const Received& callbacks) {
  Outcome out;
  out.received = callbacks;
  HttpResponseReader reader(OnHeader, OnBody, &out.received);
  size_t at = 0;
  for (size_t k = 0; out.status == Status::kMore && at < input.size(); ++k) {
    const size_t piece = k < pieces.size() ? std::min(pieces[k], input.size() - at) : input.size() - at;
    size_t used = 0;
    out.status = reader.Feed(input.data() + at, piece, &used);
    EXPECT_LE(used, piece);
    EXPECT_TRUE(out.status != Status::kMore || used == piece) << "kMore left bytes unread";
    at += used;
  }
  if (end && out.status == Status::kMore) out.status = reader.End();
  out.used = at;
  out.keepAlive = reader.KeepAlive();
  out.sawAnything = reader.SawAnything();
  if (out.status != Status::kMore) {
    size_t used = 1;
    EXPECT_EQ(reader.Feed("HTTP/1.1 200 OK\r\n\r\n", 19, &used), out.status);
    EXPECT_EQ(used, 0u) << "read on past the response";
    EXPECT_EQ(reader.End(), out.status);
  }
  return out;
}

// The ways of splitting input: whole, byte by byte, and in two at every
// position when it is short enough.
std::vector<std::vector<size_t>> Splits(size_t length) {
  std::vector<std::vector<size_t>> splits = {{length}, std::vector<size_t>(length, 1)};
  if (length <= 600) {
    for (size_t i = 1; i < length; ++i) splits.push_back({i});
  }
  return splits;
}

std::string Describe(const std::vector<size_t>& pieces) {
  if (pieces.size() > 1) return "byte by byte";
  return "pieces of " + std::to_string(pieces.empty() ? 0 : pieces[0]) + " and the rest";
}

constexpr size_t kAnyUsed = static_cast<size_t>(-1);

struct Case {
  const char* name;
  std::string response;  // fed as it is
  std::string excess;    // fed after it: the next response's bytes, never consumed
  bool end;              // the connection ends after them
  Status status;
  std::vector<std::string> headers;
  std::string body;
  bool keepAlive;
  size_t used = 0;  // 0: the whole response, kAnyUsed: unchecked (a failure)
  Received callbacks = {};
};

void Check(const Case& c) {
  const bool failedBefore = ::testing::Test::HasFailure();
  const std::string input = c.response + c.excess;
  for (const std::vector<size_t>& pieces : Splits(input.size())) {
    SCOPED_TRACE(std::string(c.name) + ", " + Describe(pieces));
    const Outcome out = Read(input, pieces, c.end, c.callbacks);
    EXPECT_STREQ(Name(out.status), Name(c.status));
    EXPECT_EQ(out.received.headers, c.headers);
    EXPECT_EQ(out.received.body, c.body);
    EXPECT_EQ(out.keepAlive, c.keepAlive);
    EXPECT_EQ(out.sawAnything, !input.empty());
    if (c.used != kAnyUsed) {
      EXPECT_EQ(out.used, c.used == 0 ? c.response.size() : c.used);
    }
    if (!failedBefore && ::testing::Test::HasFailure()) return;  // one split tells the story
  }
}

// A status line: the head of many cases, and the start of the next
// response that a done one must leave unread.
const std::string kOkLine = "HTTP/1.1 200 OK\r\n";
// The head of a chunked response, and the header lines it delivers.
const std::string kChunked = kOkLine + "Transfer-Encoding: chunked\r\n\r\n";
const std::vector<std::string> kChunkedHeaders = {kOkLine, "Transfer-Encoding: chunked\r\n", "\r\n"};

TEST(HttpResponseReader, FramesTheBody) {
  const Case cases[] = {
      {"Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\ncontent-length:  5 \r\n\r\nhello", kOkLine, false, Status::kDone,
       {"HTTP/1.1 200 OK\r\n", "Content-Type: text/xml\r\n", "content-length:  5 \r\n", "\r\n"}, "hello", true},
      {"Content-Length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", kOkLine, false, Status::kDone,
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n", "\r\n"}, "", true},
      {"the same Content-Length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", kOkLine,
       false, Status::kDone, {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n", "Content-Length: 2\r\n", "\r\n"}, "ok",
       true},
      // Extensions are skipped, trailers read and dropped.
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;name=value\r\nhello\r\nA ; q=\"x;y\"\r\n, world!!!\r\n"
       "0\r\nExpires: never\r\nX-Checksum: 1\r\n\r\n",
       kOkLine, false, Status::kDone, {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: Chunked\r\n", "\r\n"},
       "hello, world!!!", true},
      {"chunked, hex sizes and no trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\n" +
       std::string(26, 'x') + "\r\n00\r\n\r\n", kOkLine, false, Status::kDone,
       {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"}, std::string(26, 'x'), true},
      {"chunked overrides Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", kOkLine,
       false, Status::kDone,
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 3\r\n", "Transfer-Encoding: gzip, chunked\r\n", "\r\n"}, "hello",
       false},
      {"close-delimited", "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\nto the end\r\n", "", true, Status::kDone,
       {"HTTP/1.1 200 OK\r\n", "Content-Type: text/xml\r\n", "\r\n"}, "to the end\r\n", false},
      {"close-delimited, the connection still open", "HTTP/1.1 200 OK\r\n\r\nso far", "", false, Status::kMore,
       {"HTTP/1.1 200 OK\r\n", "\r\n"}, "so far", false},
      {"close-delimited, empty", "HTTP/1.1 500 Internal Server Error\r\n\r\n", "", true, Status::kDone,
       {"HTTP/1.1 500 Internal Server Error\r\n", "\r\n"}, "", false},
      // No body, whatever the headers say: what follows is the next response.
      {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "hello", false, Status::kDone,
       {"HTTP/1.1 204 No Content\r\n", "Content-Length: 5\r\n", "\r\n"}, "", true},
      {"304", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n", false,
       Status::kDone, {"HTTP/1.1 304 Not Modified\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"}, "", true},
      {"LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", kOkLine, false, Status::kDone,
       {"HTTP/1.1 200 OK\n", "Content-Length: 2\n", "\n"}, "ok", true},
      {"LF line ends, chunked", "HTTP/1.1 200\nTransfer-Encoding: chunked\n\n2\nok\n0\nX: y\n\n", kOkLine, false,
       Status::kDone, {"HTTP/1.1 200\n", "Transfer-Encoding: chunked\n", "\n"}, "ok", true},
  };
  for (const Case& c : cases) Check(c);
}

TEST(HttpResponseReader, ReadsInterimResponsesBeforeTheFinalOne) {
  const Case cases[] = {
      // An interim response's headers frame nothing and do not close.
      {"100 Continue",
       "HTTP/1.1 100 Continue\r\nContent-Length: 9\r\nConnection: close\r\n\r\n"
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       kOkLine, false, Status::kDone,
       {"HTTP/1.1 100 Continue\r\n", "Content-Length: 9\r\n", "Connection: close\r\n", "\r\n",
        "HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n",
        "\r\n"},
       "ok", true},
      {"101 was never asked for", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", std::string("\0\0\0\4", 4),
       false,
       Status::kMalformed, {"HTTP/1.1 101 Switching Protocols\r\n", "Upgrade: h2c\r\n", "\r\n"}, "", false},
      {"100 Continue, then the connection ends", "HTTP/1.1 100 Continue\r\n\r\n", "", true, Status::kTruncated,
       {"HTTP/1.1 100 Continue\r\n", "\r\n"}, "", false},
  };
  for (const Case& c : cases) Check(c);
}

TEST(HttpResponseReader, KeepsTheConnectionAsTheVersionAndConnectionSay) {
  const std::string ok = "Content-Length: 2\r\n\r\nok";
  const Case cases[] = {
      {"1.0", "HTTP/1.0 200 OK\r\n" + ok, "", false, Status::kDone,
       {"HTTP/1.0 200 OK\r\n", "Content-Length: 2\r\n", "\r\n"}, "ok", false},
      {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n" + ok, kOkLine, false, Status::kDone,
       {"HTTP/1.0 200 OK\r\n", "Connection: Keep-Alive\r\n", "Content-Length: 2\r\n", "\r\n"}, "ok", true},
      {"1.0 keep-alive and close", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\n" + ok, "",
       false, Status::kDone,
       {"HTTP/1.0 200 OK\r\n", "Connection: keep-alive\r\n", "Connection: close\r\n", "Content-Length: 2\r\n",
        "\r\n"},
       "ok", false},
      {"1.0 keep-alive, close-delimited", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\nok", "", true,
       Status::kDone, {"HTTP/1.0 200 OK\r\n", "Connection: keep-alive\r\n", "\r\n"}, "ok", false},
      // Framed two ways, the response's end is in doubt.
      {"1.0 chunked", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "", false, Status::kDone,
       {"HTTP/1.0 200 OK\r\n", "Connection: keep-alive\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"}, "ok", false},
      {"1.1 Content-Length and an unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n" + ok, "", false,
       Status::kDone, {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: identity\r\n", "Content-Length: 2\r\n", "\r\n"},
       "ok", false},
      {"1.1 close in a list", "HTTP/1.1 200 OK\r\nConnection: Upgrade ,\tCLOSE\r\n" + ok, "", false, Status::kDone,
       {"HTTP/1.1 200 OK\r\n", "Connection: Upgrade ,\tCLOSE\r\n", "Content-Length: 2\r\n", "\r\n"}, "ok", false},
      {"1.1 a token that only starts with close", "HTTP/1.1 200 OK\r\nConnection: closed, xclose\r\n" + ok, kOkLine,
       false, Status::kDone,
       {"HTTP/1.1 200 OK\r\n", "Connection: closed, xclose\r\n", "Content-Length: 2\r\n", "\r\n"}, "ok", true},
  };
  for (const Case& c : cases) Check(c);
}

TEST(HttpResponseReader, RefusesWhatIsNotAnHttp1Response) {
  const Case cases[] = {
      {"no status code", "HTTP/1.1 abc\r\n\r\n", "", false, Status::kMalformed, {}, "", false, kAnyUsed},
      {"another protocol", "SSH-2.0-OpenSSH_9.6\r\n", "", false, Status::kMalformed, {}, "", false, kAnyUsed},
      {"HTTP/2", "HTTP/2 200\r\n\r\n", "", false, Status::kMalformed, {}, "", false, kAnyUsed},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n", "", false, Status::kMalformed, {}, "", false, kAnyUsed},
      {"two digits", "HTTP/1.1 20\r\n\r\n", "", false, Status::kMalformed, {}, "", false, kAnyUsed},
      {"four digits", "HTTP/1.1 2000 OK\r\n\r\n", "", false, Status::kMalformed, {}, "", false, kAnyUsed},
      {"below 100", "HTTP/1.1 099 Low\r\n\r\n", "", false, Status::kMalformed, {}, "", false, kAnyUsed},
      // Refused at the first byte that rules HTTP/1.x out, not taken for a
      // truncated line when the peer closes.
      {"a TLS alert", std::string("\x15\x03\x03\x00\x02\x02\x46", 7), "", true, Status::kMalformed, {}, "", false,
       kAnyUsed},
      {"HTTP/2 without a line end", "HTTP/2 200", "", true, Status::kMalformed, {}, "", false, kAnyUsed},
      {"HTTP/1.2 without a line end", "HTTP/1.2", "", true, Status::kMalformed, {}, "", false, kAnyUsed},
      {"lower case", "http/1.1 200 OK", "", true, Status::kMalformed, {}, "", false, kAnyUsed},
  };
  for (const Case& c : cases) Check(c);
}

TEST(HttpResponseReader, RefusesFramingThatContradictsItself) {
  const Case cases[] = {
      {"two Content-Lengths", kOkLine + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", "", false,
       Status::kMalformed, {kOkLine, "Content-Length: 5\r\n", "Content-Length: 6\r\n"}, "", false, kAnyUsed},
      {"a Content-Length list", kOkLine + "Content-Length: 5, 5\r\n\r\nhello", "", false, Status::kMalformed,
       {kOkLine, "Content-Length: 5, 5\r\n"}, "", false, kAnyUsed},
      {"a negative Content-Length", kOkLine + "Content-Length: -1\r\n\r\n", "", false, Status::kMalformed,
       {kOkLine, "Content-Length: -1\r\n"}, "", false, kAnyUsed},
      {"an empty Content-Length", kOkLine + "Content-Length:\r\n\r\n", "", false, Status::kMalformed,
       {kOkLine, "Content-Length:\r\n"}, "", false, kAnyUsed},
      {"a Content-Length of 20 digits", kOkLine + "Content-Length: 18446744073709551616\r\n\r\n", "", false,
       Status::kMalformed, {kOkLine, "Content-Length: 18446744073709551616\r\n"}, "", false, kAnyUsed},
      {"a chunk size that is no number", kChunked + "zz\r\n", "", false, Status::kMalformed, kChunkedHeaders, "", false,
       kAnyUsed},
      {"no chunk size", kChunked + "\r\nhello\r\n", "", false, Status::kMalformed, kChunkedHeaders, "", false, kAnyUsed},
      {"a chunk size with a tail", kChunked + "5x\r\nhello\r\n", "", false, Status::kMalformed, kChunkedHeaders, "",
       false, kAnyUsed},
      {"a chunk size of 16 digits", kChunked + "1000000000000000\r\n", "", false, Status::kMalformed, kChunkedHeaders,
       "", false, kAnyUsed},
      {"a chunk-size line of 5000 bytes", kChunked + "5;" + std::string(5000, 'e') + "\r\nhello\r\n0\r\n\r\n", "",
       false, Status::kMalformed, kChunkedHeaders, "", false, kAnyUsed},
      {"chunk data longer than its size", kChunked + "3\r\nhello\r\n0\r\n\r\n", "", false, Status::kMalformed,
       kChunkedHeaders, "hel", false, kAnyUsed},
      {"chunk data without its line end", kChunked + "3\r\nhel0\r\n\r\n", "", false, Status::kMalformed,
       kChunkedHeaders, "hel", false, kAnyUsed},
  };
  for (const Case& c : cases) Check(c);
}

TEST(HttpResponseReader, TruncationInEachPhase) {
  const Case cases[] = {
      {"nothing", "", "", true, Status::kTruncated, {}, "", false},
      {"status line", "HTTP/1.1 2", "", true, Status::kTruncated, {}, "", false},
      {"status line, its version", "HTTP/1.", "", true, Status::kTruncated, {}, "", false},
      {"headers", kOkLine + "Content-Len", "", true, Status::kTruncated, {kOkLine}, "", false},
      {"before the blank line", kOkLine + "Content-Length: 5\r\n", "", true, Status::kTruncated,
       {kOkLine, "Content-Length: 5\r\n"}, "", false},
      {"Content-Length body", kOkLine + "Content-Length: 5\r\n\r\nhel", "", true, Status::kTruncated,
       {kOkLine, "Content-Length: 5\r\n", "\r\n"}, "hel", false},
      {"chunk size", kChunked + "5", "", true, Status::kTruncated, kChunkedHeaders, "", false},
      {"chunk data", kChunked + "5\r\nhe", "", true, Status::kTruncated, kChunkedHeaders, "he", false},
      {"chunk end", kChunked + "5\r\nhello\r", "", true, Status::kTruncated, kChunkedHeaders, "hello", false},
      {"last chunk", kChunked + "5\r\nhello\r\n0\r\n", "", true, Status::kTruncated, kChunkedHeaders, "hello", false},
      {"trailers", kChunked + "0\r\nExpires: never\r\n", "", true, Status::kTruncated, kChunkedHeaders, "", false},
  };
  for (const Case& c : cases) Check(c);
}

TEST(HttpResponseReader, ACallbackTakingLessStopsTheReading) {
  Received refuseLength;
  refuseLength.refuseHeaderFrom = "Content-Length";
  Received refuseStatus;
  refuseStatus.refuseHeaderFrom = "HTTP/1.1 200";
  Received refuseEnd;
  refuseEnd.refuseHeaderFrom = "\r\n";
  Received threeBytes;
  threeBytes.bodyRoom = 3;
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n";
  const std::string closed = "HTTP/1.1 200 OK\r\n\r\nhello";
  const Case cases[] = {
      {"a header line", response, "", false, Status::kStopped, {"HTTP/1.1 200 OK\r\n"}, "", false, kAnyUsed,
       refuseLength},
      {"the status line", response, "", false, Status::kStopped, {}, "", false, kAnyUsed, refuseStatus},
      {"the blank line", response, "", false, Status::kStopped, {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n"}, "",
       false, kAnyUsed, refuseEnd},
      {"a Content-Length body", response, "", false, Status::kStopped,
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "\r\n"}, "hel", false, kAnyUsed, threeBytes},
      {"a chunked body", chunked, "", false, Status::kStopped,
       {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"}, "hel", false, kAnyUsed, threeBytes},
      {"a close-delimited body", closed, "", true, Status::kStopped, {"HTTP/1.1 200 OK\r\n", "\r\n"}, "hel", false,
       kAnyUsed, threeBytes},
  };
  for (const Case& c : cases) Check(c);
}

// The caps count every byte of a line, its line end included, and every
// header byte of every response, interim ones included: exactly at the cap
// passes, a byte more fails.
TEST(HttpResponseReader, CapsAHeaderLine) {
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const std::string prefix = "X-Long: ";
  const auto line = [&](size_t total) { return prefix + std::string(total - prefix.size() - 2, 'a') + "\r\n"; };
  const std::string fits = line(kMaxResponseHeaderLine);
  const std::string over = line(kMaxResponseHeaderLine + 1);
  Check({"a line at the cap", head + fits + "Content-Length: 2\r\n\r\nok", kOkLine, false, Status::kDone,
         {head, fits, "Content-Length: 2\r\n", "\r\n"}, "ok", true});
  Check({"a line above the cap", head + over + "\r\n", "", false, Status::kTooLarge, {head}, "", false, kAnyUsed});
  Check({"a status line above the cap", "HTTP/1.1 200 " + std::string(kMaxResponseHeaderLine, 'O') + "\r\n\r\n", "",
         false, Status::kTooLarge, {}, "", false, kAnyUsed});
  // A line that never ends fails at the cap, not at the connection's end.
  const std::string endless = head + prefix + std::string(kMaxResponseHeaderLine, 'a');
  for (const std::vector<size_t>& pieces : Splits(endless.size())) {
    const Outcome out = Read(endless, pieces, false, {});
    EXPECT_STREQ(Name(out.status), "kTooLarge") << Describe(pieces);
    EXPECT_LE(out.used, head.size() + kMaxResponseHeaderLine) << Describe(pieces);
  }
}

TEST(HttpResponseReader, CapsTheHeadersOfAllResponses) {
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const std::string tail = "Content-Length: 2\r\n\r\n";
  const auto many = [&](size_t total) {
    std::string text = head;
    const std::string filler = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    while (text.size() + filler.size() + tail.size() + 5 <= total) text += filler;
    const size_t left = total - text.size() - tail.size();
    text += "X: " + std::string(left - 5, 'g') + "\r\n";
    return text + tail;
  };
  const std::string fits = many(kMaxResponseHeaders);
  ASSERT_EQ(fits.size(), kMaxResponseHeaders);
  for (const std::vector<size_t>& pieces : Splits(kMaxResponseHeaders + 2)) {
    const Outcome at = Read(fits + "ok", pieces, false, {});
    EXPECT_STREQ(Name(at.status), "kDone") << Describe(pieces);
    EXPECT_EQ(at.received.body, "ok") << Describe(pieces);
  }
  for (const std::vector<size_t>& pieces : Splits(kMaxResponseHeaders + 3)) {
    const Outcome over = Read(many(kMaxResponseHeaders + 1) + "ok", pieces, false, {});
    EXPECT_STREQ(Name(over.status), "kTooLarge") << Describe(pieces);
    EXPECT_EQ(over.received.body, "") << Describe(pieces);
  }

  // Interim responses without end: each is small, all of them are not.
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string flood;
  while (flood.size() <= kMaxResponseHeaders) flood += interim;
  flood += head + tail + "ok";
  for (const std::vector<size_t>& pieces : Splits(flood.size())) {
    const Outcome out = Read(flood, pieces, false, {});
    EXPECT_STREQ(Name(out.status), "kTooLarge") << Describe(pieces);
    EXPECT_LE(out.used, kMaxResponseHeaders) << Describe(pieces);
  }
}

}  // namespace
}  // namespace kivo::transport
