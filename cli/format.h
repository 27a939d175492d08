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

// Text from outside (names the device reports, what the user typed) made
// safe to show on a terminal as one field: control characters (C0, DEL,
// C1), the characters that reorder or separate lines (bidirectional
// overrides and isolates, U+2028, U+2029) and bytes that are not UTF-8 are
// written as escapes (\n, \t, \x1B, \u202E), so that a name can neither
// drive the terminal nor forge a line or a column of kivo's output.
std::string Printable(const std::string& text);

// The same for a whole message kivo composed: its line ends and tabs stay,
// everything else Printable escapes is escaped.
std::string TerminalSafe(const std::string& text);

}  // namespace kivo::cli
