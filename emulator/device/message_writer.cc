// Response framing of the device.
#include "device/message_writer.h"

#include "base/bytes.h"
#include "protocol/digest.h"
#include "protocol/framing.h"

namespace kivo::device {

namespace {

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  uint8_t b[4];
  base::StoreU32(b, value);
  out.insert(out.end(), b, b + 4);
}

void PutHeader(std::vector<uint8_t>& out, uint32_t code) {
  out.push_back(1);  // HeaderMajor
  out.push_back(0);  // HeaderMinor
  out.push_back(0);  // Reserved
  out.push_back(0);
  PutU32(out, code);
  PutU32(out, 0);  // BodyLength, set once the size is known
}

void SetBodyLength(std::vector<uint8_t>& out) {
  base::StoreU32(out.data() + 8, static_cast<uint32_t>(out.size() - protocol::kHeaderSize));
}

// Extra bytes of a kWrongSize fault, capped so that a careless value cannot
// exhaust memory.
constexpr size_t kMaxExtraBytes = 65536;
size_t ExtraBytes(const Fault* fault) {
  if (fault == nullptr || fault->kind != FaultKind::kWrongSize) return 0;
  return fault->value < kMaxExtraBytes ? fault->value : kMaxExtraBytes;
}

}  // namespace

void ResponseBody::U16(uint16_t value) {
  uint8_t b[2];
  base::StoreU16(b, value);
  Bytes(b, sizeof b);
}

void ResponseBody::U32(uint32_t value) { PutU32(bytes_, value); }

void ResponseBody::Bytes(const uint8_t* data, size_t size) {
  if (size != 0) bytes_.insert(bytes_.end(), data, data + size);
}

void ResponseBody::WireString(const std::string& utf8) {
  U16(static_cast<uint16_t>(utf8.size()));
  Bytes(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
}

void ResponseBody::List(uint32_t listValue, const std::vector<uint32_t>& entries) {
  U32(listValue);
  U32(static_cast<uint32_t>(entries.size()));
  for (uint32_t e : entries) U32(e);
}

std::vector<uint8_t> FrameStorageResponse(const StorageFrame& frame, uint32_t status, const ResponseBody& body,
                                          const Fault* fault) {
  std::vector<uint8_t> out;
  out.reserve(24 + body.bytes().size() + ExtraBytes(fault) + protocol::kMacSize);
  PutHeader(out, frame.responseCode);
  out.push_back(frame.versionMajor);
  out.push_back(frame.versionMinor);
  out.push_back(0);
  out.push_back(0);
  const bool wrongSequence = fault != nullptr && fault->kind == FaultKind::kWrongSequence;
  PutU32(out, wrongSequence ? frame.sequence + 1 : frame.sequence);
  PutU32(out, status);
  if (status == 0) out.insert(out.end(), body.bytes().begin(), body.bytes().end());
  out.insert(out.end(), ExtraBytes(fault), 0);
  if (frame.digest) {
    const size_t signedSize = out.size();
    out.insert(out.end(), protocol::kMacSize, 0);
    SetBodyLength(out);
    if (frame.responseKey != nullptr) {
      protocol::ComputeMac(frame.responseKey, out.data(), signedSize, out.data() + signedSize);
    }
    if (fault != nullptr && fault->kind == FaultKind::kBrokenDigest) out[signedSize] ^= 0x01;
  } else {
    SetBodyLength(out);
  }
  return out;
}

std::vector<uint8_t> FrameDeviceInfoReply(uint32_t responseCode, uint32_t status, const ResponseBody& body,
                                          const Fault* fault) {
  std::vector<uint8_t> out;
  PutHeader(out, responseCode);
  PutU32(out, status);
  if (status == 0) out.insert(out.end(), body.bytes().begin(), body.bytes().end());
  out.insert(out.end(), ExtraBytes(fault), 0);
  SetBodyLength(out);
  return out;
}

}  // namespace kivo::device
