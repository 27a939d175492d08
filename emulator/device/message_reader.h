// Bounds-checked reading of a request's command parameters, in order, the
// way the device decodes them: each read answers false rather than step past
// the end, and AtEnd tells whether the parameters had exactly the size the
// command needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace kivo::device {

class ParamReader {
 public:
  explicit ParamReader(base::ByteView params) : view_(params) {}

  bool U32(uint32_t* out);
  // A WireString (u16 byte count, then the bytes) of any length; the bytes
  // are returned as they arrived.
  bool WireString(std::string* out);
  bool Bytes(size_t length, base::ByteView* out);
  bool AtEnd() const { return position_ == view_.size(); }
  size_t Remaining() const { return view_.size() - position_; }

 private:
  base::ByteView view_;
  size_t position_ = 0;
};

// A name the device accepts: at most limit bytes of well-formed UTF-8
// without a NUL byte.
bool IsValidName(const std::string& utf8, size_t limit);

}  // namespace kivo::device
