// Assembly of the device's responses: the results of a command (everything
// from offset 24 of a storage response, or from offset 16 of a
// device-information reply) and the framing around them, including the
// digest and the device-level faults that tamper with the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/faults.h"

namespace kivo::device {

// Largest number of entries in one list response: with them the response is
// 48 + 4 * 1028 = 4160 bytes, the largest message size of the protocol.
// Callers page through longer lists with the start-index selector.
constexpr uint32_t kMaxListEntries = 1028;

class ResponseBody {
 public:
  void U16(uint16_t value);
  void U32(uint32_t value);
  void Bytes(const uint8_t* data, size_t size);
  void WireString(const std::string& utf8);  // u16 byte count, then the bytes
  // The list shape shared by every list command: ListValue, count N, then the
  // N entries.
  void List(uint32_t listValue, const std::vector<uint32_t>& entries);
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// How a storage response is framed.
struct StorageFrame {
  uint32_t responseCode = 0;
  uint8_t versionMajor = 1;
  uint8_t versionMinor = 3;
  uint32_t sequence = 0;              // echoed from the request
  bool digest = false;                // authenticated layout: 12-byte digest at the end
  const uint8_t* responseKey = nullptr;  // signs the digest; null leaves it zero
};

// Header, ProtocolVersion, sequence number, status, body (only when status is
// 0), digest. A fault of kind kWrongSequence, kWrongSize or kBrokenDigest is
// applied here (fault may be null); the frame stays self-consistent (body
// length and digest cover the extra bytes) so that exactly the injected
// defect shows.
std::vector<uint8_t> FrameStorageResponse(const StorageFrame& frame, uint32_t status, const ResponseBody& body,
                                          const Fault* fault);

// Header, status at 12, body (only when status is 0). kWrongSize applies.
std::vector<uint8_t> FrameDeviceInfoReply(uint32_t responseCode, uint32_t status, const ResponseBody& body,
                                          const Fault* fault);

}  // namespace kivo::device
