// Provider-side escaping of the local channel, on top of the shared reader.
#include "roads/provider_codec.h"

#include <algorithm>

#include "platform/buffer.h"
#include "transport/local_frame.h"

namespace kivo::roads {

bool DecodeProviderRequest(const uint8_t* content, size_t length, std::vector<uint8_t>* message) {
  if (content == nullptr && length != 0) return false;
  static const uint8_t kEmpty = 0;
  const uint8_t* bytes = content == nullptr ? &kEmpty : content;
  platform::MallocBuffer decoded;
  uint32_t decodedLength = 0;
  if (transport::UnescapeMessage(bytes, length, &decoded, &decodedLength) != 0) return false;
  message->assign(decoded.get(), decoded.get() + decodedLength);
  // Content without a zero byte is a message that travelled unchanged. Any
  // zero byte means the escaped form, whose trailing padding always reads
  // as exactly one surplus 0x00 at the end.
  bool escaped = std::find(bytes, bytes + length, 0) != bytes + length;
  if (!escaped) return true;
  if (message->empty() || message->back() != 0 || length < 2 || bytes[length - 1] != 0 || bytes[length - 2] != 0)
    return false;
  message->pop_back();
  return true;
}

std::vector<uint8_t> EncodeProviderResponse(const std::vector<uint8_t>& message) {
  std::vector<uint8_t> out;
  out.reserve(message.size() + message.size() / 8 + 1);
  for (uint8_t b : message) {
    out.push_back(b);
    if (b == 0) out.push_back(0x01);
  }
  if (out.size() % 2 != 0) out.push_back(0);
  return out;
}

}  // namespace kivo::roads
