// Bounds-checked reading of a request's command parameters, in order, the
// way the device decodes them: each read answers false rather than step past
// the end (and then moves nothing), and AtEnd tells whether the parameters
// had exactly the size the command needs. The cursor is the library's own
// base::ByteReader; this adds only the device's view of a name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace kivo::device {

class ParamReader {
 public:
  explicit ParamReader(base::ByteView params) : reader_(params) {}

  bool U32(uint32_t* out) { return reader_.U32(out); }
  // A WireString (u16 byte count, then the bytes) of any length; the bytes
  // are returned as they arrived.
  bool WireString(std::string* out);
  bool Bytes(size_t length, base::ByteView* out) { return reader_.Bytes(length, out); }
  bool AtEnd() const { return reader_.AtEnd(); }
  size_t Remaining() const { return reader_.Remaining(); }

 private:
  base::ByteReader reader_;
};

// A name the device accepts: at most limit bytes of well-formed UTF-8
// without a NUL byte.
bool IsValidName(const std::string& utf8, size_t limit);

}  // namespace kivo::device
