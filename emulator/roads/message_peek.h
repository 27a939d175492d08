// The little a road reads from the messages it carries: the command of a
// request (so that a road-level fault can be aimed at one command) and the
// status of a response (for the log line). Everything else stays opaque to
// the roads; the device core does the real parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo::roads {

struct RequestPeek {
  uint32_t commandCode = 0;             // 0 when the message is too short for a header
  uint32_t commandIndex = 0xFFFFFFFF;   // CommandTable index, 0xFFFFFFFF when unknown
};

RequestPeek PeekRequest(const uint8_t* request, size_t length);

// Status field of a response: offset 12 for the device-information
// messages, offset 20 for storage responses; 0 when the message is too short.
uint32_t PeekResponseStatus(const std::vector<uint8_t>& response);

// Name of a command for log lines ("AllocateBlock", "CodeVersions"), or
// "unknown".
const char* CommandName(uint32_t commandCode);

}  // namespace kivo::roads
