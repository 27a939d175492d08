// The provider's side of the local channel's escaping. The client's encoder
// (transport::EscapeMessage) pads an escaped message with zero bytes that
// the reading rule turns into one extra 0x00, so a provider cannot decode a
// request with the plain reading rule alone, and must not answer with the
// client's encoder either: its response ends with nothing or a single zero
// byte, which the client's reader drops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo::roads {

// Decodes an escaped request as the library's encoder wrote it. False when
// the content cannot be such an encoding (an escaped form whose padding is
// missing).
bool DecodeProviderRequest(const uint8_t* content, size_t length, std::vector<uint8_t>* message);

// Escapes a response so that the client's reader yields exactly the
// message: every zero byte followed by 0x01, then one zero byte when the
// result would otherwise have an odd length.
std::vector<uint8_t> EncodeProviderResponse(const std::vector<uint8_t>& message);

}  // namespace kivo::roads
