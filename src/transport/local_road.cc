#include "transport/local_road.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <new>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/bytes.h"
#include "platform/file_descriptor.h"
#include "platform/thread_state.h"
#include "transport/http_transport.h"
#include "transport/local_frame.h"
#include "transport/road.h"
#include "transport/socket_io.h"
#include "transport/thread_context.h"

namespace kivo::transport {

namespace {

std::atomic<int> gTimeoutForTesting{0};

using Clock = std::chrono::steady_clock;

int TimeoutSeconds() {
  const int override = gTimeoutForTesting.load();
  return override > 0 ? override : kLocalChannelTimeoutSeconds;
}

// When the exchange and its connection must be done: the channel's own
// limit, cut to the thread's connect and total limits and its end.
struct ExchangeEnds {
  Clock::time_point connect;
  Clock::time_point exchange;
};

ExchangeEnds EndsFromNow() {
  const Clock::time_point now = Clock::now();
  CallerLimits caller;
  struct soap* soap = nullptr;
  if (FindThreadContext(&soap) == kSuccess) caller = TransportCallerLimits(soap);
  Clock::time_point exchange = now + std::chrono::seconds(TimeoutSeconds());
  if (caller.totalMs > 0) exchange = std::min(exchange, now + std::chrono::milliseconds(caller.totalMs));
  if (caller.end) exchange = std::min(exchange, *caller.end);
  Clock::time_point connect = exchange;
  if (caller.connectMs > 0) connect = std::min(connect, now + std::chrono::milliseconds(caller.connectMs));
  return ExchangeEnds{connect, exchange};
}

// A connected stream socket to the path, or one that holds nothing. A
// provider whose backlog is full makes connect wait; the send timeout bounds
// that wait to the connect end, and one that has passed connects nothing.
platform::FileDescriptor Connect(const std::string& path, Clock::time_point end) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return platform::FileDescriptor();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Rounded up: a send timeout of zero would mean none at all.
  const auto left = std::chrono::ceil<std::chrono::microseconds>(end - Clock::now()).count();
  if (left <= 0) return platform::FileDescriptor();
  platform::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.IsOpen()) return socket;
  const timeval timeout{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int r;
  do {
    r = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return platform::FileDescriptor();
  return socket;
}

// The local road's entry in the road table: no URL, no credentials, no
// network detail.
ResultCode CarryLocal(const TransactionRequest& request, TransactionOutcome* outcome, uint32_t* /*networkError*/) {
  return LocalTransaction(request.request, request.requestLength, &outcome->response, &outcome->responseLength,
                          &outcome->alternateTarget);
}

}  // namespace

const Road kLocalRoad = {"local", CarryLocal};

const char* ProviderDirectory() {
  const char* dir = std::getenv("KIVOLIB_PROVIDER_DIR");
  return (dir != nullptr && *dir != '\0') ? dir : "/run/kivolib";
}

void SetLocalChannelTimeoutForTesting(int seconds) { gTimeoutForTesting.store(seconds); }

ResultCode LocalTransaction(const uint8_t* request, uint32_t requestLength, platform::MallocBuffer* response,
                            uint32_t* responseLength, bool* alternateTarget) {
  *alternateTarget = false;
  if (request == nullptr || requestLength == 0) return kGeneralFailure;
  if (platform::ProbeThread() != kSuccess) return kThreadNotInitialized;

  // Request frame: count, method name, NUL, escaped request. The request is
  // escaped straight into the frame, which is sent as it is: one copy of the
  // message on its way out, one send.
  std::vector<uint8_t> frame;
  try {
    frame.reserve(4 + sizeof kLocalMethodName + 2 * static_cast<size_t>(requestLength) + 3);
    frame.resize(4);
    frame.insert(frame.end(), kLocalMethodName, kLocalMethodName + sizeof kLocalMethodName);  // with its NUL
    if (AppendEscaped(request, requestLength, &frame) != kSuccess) return kInternalError;
    const size_t body = frame.size() - 4;
    if (body > kMaxFrameSize) return kLocalTransportFailed;
    base::StoreU32(frame.data(), static_cast<uint32_t>(body));
  } catch (const std::bad_alloc&) {
    return kInternalError;
  }

  // One deadline for the whole exchange, its connection included: a provider
  // that trickles its reply cannot hold the thread longer than one that
  // never answers.
  const ExchangeEnds ends = EndsFromNow();
  const std::string dir = ProviderDirectory();
  bool fallback = false;
  platform::FileDescriptor socket = Connect(dir + "/primary.sock", ends.connect);
  if (!socket.IsOpen()) {
    socket = Connect(dir + "/fallback.sock", ends.connect);
    fallback = true;
  }
  if (!socket.IsOpen()) return kLocalTransportFailed;
  *alternateTarget = fallback;

  const IoLimit limit = IoLimit::Until(ends.exchange);
  if (!WriteExactly(socket.get(), frame.data(), frame.size(), limit)) return kLocalTransportFailed;

  // A reply holds at least its provider status: a shorter count is refused
  // as it arrives, not after waiting for bytes that cannot make a reply.
  std::vector<uint8_t> reply;
  const ResultCode read = ReadFrame(socket.get(), &reply, FrameBounds{sizeof(uint32_t), kMaxFrameSize}, limit);
  if (read != kSuccess) return read;
  base::ByteReader reader(base::ByteView(reply.data(), reply.size()));
  uint32_t providerStatus = 0;
  base::ByteView escaped;
  if (!reader.U32(&providerStatus) || providerStatus != kProviderOk || !reader.Bytes(reader.Remaining(), &escaped))
    return kLocalTransportFailed;

  platform::MallocBuffer decoded;
  uint32_t decodedLength = 0;
  const ResultCode decoding = UnescapeMessage(escaped.data(), escaped.size(), &decoded, &decodedLength);
  *responseLength = decodedLength;
  if (decoding == kInternalError) {
    response->reset();
    return kInternalError;
  }
  if (decoding != kSuccess) return kLocalTransportFailed;
  *response = std::move(decoded);
  return kSuccess;
}

}  // namespace kivo::transport
