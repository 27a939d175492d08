// Reading numbers and sizes from the command line and writing them for
// people: "4 KiB" in text, exact bytes in JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivo::cli {

// Decimal or 0x hexadecimal, the whole string, at most 32 bits.
bool ParseU32(const std::string& text, uint32_t* value);

// A byte count: a number with an optional unit (K, KiB, M, MiB, G, GiB,
// binary multiples; B for bytes), at most 32 bits.
enum class SizeParse { kOk, kMalformed, kTooLarge };
SizeParse ReadSize(const std::string& text, uint32_t* value);
bool ParseSize(const std::string& text, uint32_t* value);

// For a size option: empty when text is a size (written to *value), else
// the sentence that says what is wrong with it ("--size 4G is too large:
// ...", "is not a size", "is zero").
std::string SizeOptionProblem(const std::string& option, const std::string& text, bool zeroAllowed,
                              uint32_t* value);

// "512 B", "4 KiB", "1.5 MiB".
std::string HumanSize(uint64_t bytes);

// "3 bytes", "4 KiB (4096 bytes)": human size with the exact count.
std::string HumanSizeWithBytes(uint64_t bytes);

// The 16 bytes of a host identifier in GUID memory layout as the usual text
// form (first three groups little-endian), upper case.
std::string FormatGuid(const uint8_t bytes[16]);

// Standard base64 with padding.
std::string Base64(const uint8_t* data, size_t size);

// "0x0000100A".
std::string Hex32(uint32_t value);

}  // namespace kivo::cli
