// Fuzz target: the local channel's escaping and frames, on both sides.
//
//  - The codec: UnescapeMessage against a reader written from the
//    channel's rule, the client's encoder against an encoder written from the
//    same rule, and the two round trips a provider and a client rely on
//    (client encoder -> provider decoder, provider encoder -> client reader).
//  - The client: LocalTransaction against a provider thread on a Unix
//    socket in a private directory, whose reply stream is the fuzz bytes.
//    The result must be exactly what the frame rules say: the decoded
//    message for a sound frame with status 0, 4101 for everything else. The
//    provider also checks the request frame the client sent.
//
// Input: u8 flags (bit 0: prefix the reply with its correct byte count;
// bit 1: put status 0 before it; bit 2: codec only, no socket), a record
// holding the request message, then the payload.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/buffer.h"
#include "transport/local_road.h"
#include "transport/local_frame.h"
#include "platform/result.h"
#include "base/bytes.h"
#include "roads/provider_codec.h"
#include "support/check.h"
#include "support/fuzz_input.h"
#include "support/library_env.h"
#include "support/trace.h"

namespace {

using namespace kivo;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kAddCount = 0x01;
constexpr uint8_t kAddStatus = 0x02;
constexpr uint8_t kCodecOnly = 0x04;

// ---- The channel's rules, written out again --------------------------------------

Bytes ReferenceRead(const uint8_t* p, size_t n) {
  Bytes out;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) {
      out.push_back(p[i]);
    } else if (i + 1 == n) {
      break;  // a zero byte that is the last byte ends the message
    } else {
      out.push_back(0);
      ++i;  // the byte after it is skipped
    }
  }
  return out;
}

Bytes ReferenceEscape(const Bytes& message) {
  bool zero = false;
  for (uint8_t b : message) zero = zero || b == 0;
  if (!zero && message.size() % 2 == 0) return message;
  Bytes out;
  for (uint8_t b : message) {
    out.push_back(b);
    if (b == 0) out.push_back(0x01);
  }
  if (out.size() % 2 != 0) out.push_back(0);
  out.push_back(0);
  out.push_back(0);
  return out;
}

// ---- A provider whose reply is the fuzz input ------------------------------------

class ScriptedProvider {
 public:
  static ScriptedProvider& Get() {
    static ScriptedProvider* provider = new ScriptedProvider;  // runs until the process ends
    return *provider;
  }

  void SetExchange(const Bytes& request, const Bytes& reply) {
    std::lock_guard<std::mutex> lock(lock_);
    expectedRequest_ = request;
    reply_ = reply;
    requestSeen_ = false;
  }
  // Whether a request frame was read since SetExchange, and its verdict.
  bool RequestSeen() {
    std::lock_guard<std::mutex> lock(lock_);
    return requestSeen_;
  }

 private:
  ScriptedProvider() {
    const std::string path = fuzz::PrivateDirectory() + "/provider/primary.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    FUZZ_CHECK(listener_ >= 0 && path.size() < sizeof address.sun_path, "provider socket %s", path.c_str());
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    FUZZ_CHECK(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                   ::listen(listener_, 16) == 0,
               "cannot serve %s", path.c_str());
    std::thread([this] { Serve(); }).detach();
  }

  void Serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const timeval timeout{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      Bytes frame;
      const bool read = transport::ReadFrame(fd, &frame, transport::FrameBounds{}) == kSuccess;
      Bytes expected;
      Bytes reply;
      {
        std::lock_guard<std::mutex> lock(lock_);
        expected = expectedRequest_;
        reply = reply_;
      }
      CheckRequestFrame(read, frame, expected);
      {
        std::lock_guard<std::mutex> lock(lock_);
        requestSeen_ = true;
      }
      // A client that gave up early makes this fail; that is its right.
      transport::WriteExactly(fd, reply.data(), reply.size());
      ::close(fd);
    }
  }

  // The request frame: method name, NUL, the escaped request, which the
  // provider's decoder turns back into exactly the request.
  static void CheckRequestFrame(bool read, const Bytes& frame, const Bytes& expected) {
    const size_t name = sizeof transport::kLocalMethodName;  // NUL included
    FUZZ_CHECK(read && frame.size() >= name && std::memcmp(frame.data(), transport::kLocalMethodName, name) == 0,
               "request frame of %zu bytes without the method name", frame.size());
    Bytes message;
    FUZZ_CHECK(roads::DecodeProviderRequest(frame.data() + name, frame.size() - name, &message),
               "the provider cannot decode the client's escaping");
    FUZZ_CHECK(message == expected, "the provider decoded %zu bytes, the client sent %zu", message.size(),
               expected.size());
  }

  int listener_ = -1;
  std::mutex lock_;
  Bytes expectedRequest_;
  Bytes reply_;
  bool requestSeen_ = false;
};

// ---- Checks ---------------------------------------------------------------------

// The codec refuses a null pointer, which is what an empty vector may give.
const uint8_t* BytesOf(const Bytes& bytes) {
  static const uint8_t kNone = 0;
  return bytes.empty() ? &kNone : bytes.data();
}

void CheckCodec(const Bytes& payload) {
  platform::MallocBuffer decoded;
  uint32_t length = 0;
  FUZZ_CHECK(transport::UnescapeMessage(BytesOf(payload), payload.size(), &decoded, &length) == 0 && decoded,
             "UnescapeMessage failed");
  const Bytes expected = ReferenceRead(payload.data(), payload.size());
  FUZZ_CHECK(length == expected.size() && (length == 0 || std::memcmp(decoded.get(), expected.data(), length) == 0),
             "UnescapeMessage gave %u bytes, the rule %zu", length, expected.size());

  Bytes escaped;
  FUZZ_CHECK(transport::EscapeMessage(BytesOf(payload), payload.size(), &escaped) == 0, "EscapeMessage failed");
  FUZZ_CHECK(escaped == ReferenceEscape(payload), "EscapeMessage differs from the rule");
  Bytes request;
  FUZZ_CHECK(roads::DecodeProviderRequest(BytesOf(escaped), escaped.size(), &request) && request == payload,
             "client encoder -> provider decoder changed the message");

  const Bytes response = roads::EncodeProviderResponse(payload);
  FUZZ_CHECK(transport::UnescapeMessage(BytesOf(response), response.size(), &decoded, &length) == 0 &&
                 length == payload.size() && (length == 0 || std::memcmp(decoded.get(), payload.data(), length) == 0),
             "provider encoder -> client reader changed the message");

  // Any content at all: the provider's decoder either refuses it or gives
  // the reading rule's message, less at most the padding's surplus zero.
  Bytes message;
  if (roads::DecodeProviderRequest(BytesOf(payload), payload.size(), &message)) {
    Bytes trimmed = expected;
    if (!trimmed.empty() && trimmed.back() == 0) trimmed.pop_back();
    FUZZ_CHECK(message == expected || message == trimmed, "DecodeProviderRequest gave %zu bytes", message.size());
  }
}

void CheckTransaction(const Bytes& request, const Bytes& stream) {
  ScriptedProvider& provider = ScriptedProvider::Get();
  provider.SetExchange(request, stream);
  platform::MallocBuffer response;
  uint32_t length = 0xA5A5A5A5u;
  bool alternate = true;
  const ResultCode r =
      transport::LocalTransaction(request.data(), static_cast<uint32_t>(request.size()), &response, &length, &alternate);
  FUZZ_TRACE("request of %zu bytes, reply stream of %zu: result %u, %u bytes", request.size(), stream.size(), r,
             r == kSuccess ? length : 0);

  if (request.empty()) {
    FUZZ_CHECK(r == kGeneralFailure && !response, "empty request: %u", r);
    return;
  }
  FUZZ_CHECK(provider.RequestSeen(), "the provider saw no request (result %u)", r);
  FUZZ_CHECK(!alternate, "the primary socket counted as the alternate target");

  // What the frame rules say the outcome is.
  const base::ByteView view(stream.data(), stream.size());
  uint32_t count = 0;
  uint32_t status = 1;
  const bool sound = view.U32At(0, &count) && count >= 4 && count <= transport::kMaxFrameSize &&
                     stream.size() - 4 >= count && view.U32At(4, &status) && status == transport::kProviderOk;
  if (!sound) {
    FUZZ_CHECK(r == kLocalTransportFailed, "result %u for an unsound reply frame", r);
    FUZZ_CHECK(!response, "a response was handed over with a failure");
    return;
  }
  FUZZ_CHECK(r == kSuccess, "result %u for a sound reply frame", r);
  const Bytes expected = ReferenceRead(stream.data() + 8, count - 4);
  FUZZ_CHECK(response && length == expected.size() &&
                 (length == 0 || std::memcmp(response.get(), expected.data(), length) == 0),
             "response of %u bytes, the frame holds %zu", length, expected.size());
}

void PutU32(Bytes& out, uint32_t v) {
  uint8_t b[4];
  base::StoreU32(b, v);
  out.insert(out.end(), b, b + 4);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartLibrary();
  transport::SetLocalChannelTimeoutForTesting(10);
  ScriptedProvider::Get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t flags = in.U8();
  base::ByteView requestView;
  in.Record(&requestView);
  const Bytes request(requestView.data(), requestView.data() + requestView.size());
  const base::ByteView rest = in.Rest();
  const Bytes payload(rest.data(), rest.data() + rest.size());

  CheckCodec(payload);
  if ((flags & kCodecOnly) != 0) return 0;

  Bytes stream;
  const size_t framed = payload.size() + ((flags & kAddStatus) != 0 ? 4 : 0);
  if ((flags & kAddCount) != 0) PutU32(stream, static_cast<uint32_t>(framed));
  if ((flags & kAddStatus) != 0) PutU32(stream, transport::kProviderOk);
  stream.insert(stream.end(), payload.begin(), payload.end());
  CheckTransaction(request, stream);
  return 0;
}
