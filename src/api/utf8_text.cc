#include "api/utf8_text.h"

#include <cstring>
#include <limits>

#include "base/utf8.h"
#include "platform/buffer.h"

namespace kivo::api {

namespace {
// Units of the record an original fills: a device's UTF-8 text of n bytes
// decodes to at most n units.
constexpr size_t kDeviceTextUnits = KIVOLIB_DEVICE_TEXT_MAX_UTF8;
static_assert(kDeviceTextUnits * 2 <= std::numeric_limits<uint16_t>::max(), "a CountedString counts in uint16_t");
constexpr size_t kMaxCountedUnits = std::numeric_limits<uint16_t>::max() / 2;
}  // namespace

Utf8Input::Utf8Input(const char* text) {
  if (text == nullptr) return;
  given_ = true;
  const size_t bytes = std::strlen(text);
  // n bytes decode to at most n units; one more for the NUL.
  storage_ = bytes + 1;
  units_.reset(new char16_t[storage_]);
  converted_ = base::DecodeUtf8(reinterpret_cast<const uint8_t*>(text), bytes, units_.get(), bytes, &count_);
  if (!converted_) {
    count_ = 0;
    return;
  }
  units_[count_] = 0;
  countable_ = count_ <= kMaxCountedUnits;
  if (countable_) {
    const auto length = static_cast<uint16_t>(count_ * 2);
    counted_ = CountedString{length, length, units_.get()};
  }
}

Utf8Input::~Utf8Input() {
  if (units_) platform::SecureZero(units_.get(), storage_ * sizeof(char16_t));
}

Utf8Output::Utf8Output() : units_(new char16_t[kDeviceTextUnits]) {}

CountedString Utf8Output::Room() const {
  return CountedString{0, static_cast<uint16_t>(kDeviceTextUnits * 2), units_.get()};
}

void Utf8Output::Take(const CountedString& filled) {
  const bool ours = filled.Buffer == units_.get() && filled.Length % 2 == 0 && filled.Length / 2u <= kDeviceTextUnits;
  count_ = ours ? filled.Length / 2u : 0;
}

size_t Utf8Output::Utf8Bytes() const {
  for (size_t i = 0; i < count_; ++i) {
    if (units_[i] == 0) return 0;
  }
  size_t bytes = 0;
  if (!base::EncodeUtf8(units_.get(), count_, nullptr, 0, &bytes)) return 0;
  return bytes;
}

bool Utf8Output::FitsIn(const char* buffer, uint32_t capacity) const {
  return buffer != nullptr && Utf8Bytes() < capacity;
}

void Utf8Output::WriteTo(char* buffer) const {
  const size_t bytes = Utf8Bytes();
  size_t written = 0;
  if (bytes != 0) {
    base::EncodeUtf8(units_.get(), count_, reinterpret_cast<uint8_t*>(buffer), bytes, &written);
  }
  buffer[written] = '\0';
}

ResultCode Utf8Output::Deliver(char* buffer, uint32_t capacity) const {
  if (!FitsIn(buffer, capacity)) return kBufferTooSmall;
  WriteTo(buffer);
  return kSuccess;
}

}  // namespace kivo::api
