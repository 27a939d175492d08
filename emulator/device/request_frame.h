// First look at a request: which command it is, which response layout its
// answer needs, and whether its frame is sound. Everything after this step
// may rely on the header and, for storage requests, on the 20-byte prefix
// being present and consistent with the size received.
#pragma once

#include <cstdint>

#include "device/faults.h"
#include "base/bytes.h"

namespace kivo::device {

constexpr uint32_t kNoCommand = 0xFFFFFFFF;

// Largest request the device accepts, the protocol's largest message.
constexpr uint32_t kMaxRequestSize = 4160;

enum class Layout {
  kStorage,               // status at 20, no digest
  kAuthenticatedStorage,  // status at 20, 12-byte digest at the end
  kDeviceInfo,            // status at 12
};

struct RequestFrame {
  uint32_t requestCode = 0;            // 0 when the request is too short to hold one
  uint32_t responseCode = 0;           // requestCode with the response bit
  uint32_t commandIndex = kNoCommand;  // CommandTable index, kCodeVersionsIndex, or kNoCommand
  Layout layout = Layout::kStorage;
  uint32_t sequence = 0;  // of a storage request, 0 when absent
  uint32_t status = 0;    // 0 when the frame is sound, else the refusal
};

RequestFrame ClassifyRequest(base::ByteView request);

}  // namespace kivo::device
