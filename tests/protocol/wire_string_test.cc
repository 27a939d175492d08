#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.h"
#include "base/utf8.h"
#include "protocol/wire_string.h"

namespace kivo::protocol {
namespace {

CountedString Counted(std::u16string& s, uint16_t maximum = 0xFFFF) {
  uint16_t length = static_cast<uint16_t>(s.size() * 2);
  return CountedString{length, maximum == 0xFFFF ? length : maximum, s.empty() ? nullptr : &s[0]};
}

TEST(WireString, ValidationRules) {
  std::u16string ascii32(32, u'a');
  std::u16string twoByte16(16, u'\u00e9'), twoByte17(17, u'\u00e9');
  std::u16string twoByte22(22, u'\u00e9');
  std::u16string pair = u"\U0001F600";  // one surrogate pair, 4 UTF-8 bytes
  std::u16string loneLow = u"a";
  loneLow[0] = 0xDC00;
  std::u16string highLast = u"ab";
  highLast[1] = 0xD800;
  std::u16string highThenLetter = u"ab";
  highThenLetter[0] = 0xD800;
  std::u16string withNul = std::u16string(u"ab") + u'\0' + u"c";

  struct Case {
    const char* what;
    CountedString string;
    uint32_t limit;
    bool valid;
  } cases[] = {
      {"null buffer, length 0", CountedString{0, 0, nullptr}, 16, true},
      {"null buffer, length 2", CountedString{2, 2, nullptr}, 64, false},
      {"odd length", CountedString{3, 4, &ascii32[0]}, 64, false},
      {"length above maximum", CountedString{4, 2, &ascii32[0]}, 64, false},
      {"32 ASCII under 32", Counted(ascii32), 32, true},
      {"32 ASCII under 16", Counted(ascii32), 16, false},
      {"16 two-byte chars under 32", Counted(twoByte16), 32, true},
      {"17 two-byte chars under 32", Counted(twoByte17), 32, false},
      {"22 two-byte chars under 32", Counted(twoByte22), 32, false},
      {"surrogate pair counts 4", Counted(pair), 4, true},
      {"surrogate pair over 3", Counted(pair), 3, false},
      {"lone low surrogate", Counted(loneLow), 64, false},
      {"high surrogate last", Counted(highLast), 64, false},
      {"high surrogate then letter", Counted(highThenLetter), 64, false},
      {"embedded NUL", Counted(withNul), 64, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidateCountedString(&c.string, true, c.limit), c.valid) << c.what;
  }
  EXPECT_FALSE(ValidateCountedString(nullptr, true, 64));
  CountedString over{4, 2, &ascii32[0]};
  EXPECT_TRUE(ValidateCountedString(&over, false, 64));  // the lax form stops early
  EXPECT_EQ(Utf8Length(&cases[9].string), 4u);
}

TEST(WireString, WriteAbcAndRefusals) {
  std::u16string abc = u"abc";
  CountedString s = Counted(abc);
  MessageBuffer b(16);
  WriteWireString(b, &s);
  EXPECT_EQ(testing::ToHex(b.data(), b.size()), "0300616263");
  EXPECT_FALSE(b.failed());

  std::u16string longOne(65, u'x');
  CountedString tooLong = Counted(longOne);
  MessageBuffer c(16);
  WriteWireString(c, &tooLong);  // more than 64 bytes: nothing appended, the request spoilt
  EXPECT_EQ(c.size(), 0u);
  EXPECT_TRUE(c.failed());

  CountedString empty{0, 0, nullptr};
  WriteWireString(c, &empty);
  EXPECT_EQ(testing::ToHex(c.data(), c.size()), "0000");
  EXPECT_TRUE(c.failed());  // a later good part does not mend it
}

std::vector<uint8_t> Wire(const std::vector<uint8_t>& text) {
  std::vector<uint8_t> w(2 + text.size());
  w[0] = static_cast<uint8_t>(text.size());
  w[1] = static_cast<uint8_t>(text.size() >> 8);
  for (size_t i = 0; i < text.size(); ++i) w[2 + i] = text[i];
  return w;
}

TEST(WireString, ReadIntoCallerRecord) {
  std::vector<uint8_t> ten = Wire(std::vector<uint8_t>(10, 'k'));
  char16_t buffer[16] = {};
  CountedString dest{7, 19, buffer};
  base::ByteReader tooSmall(base::ByteView(ten.data(), ten.size()));
  EXPECT_EQ(ReadWireString(tooSmall, &dest), kBufferTooSmall);
  EXPECT_EQ(tooSmall.Position(), 0u);
  EXPECT_EQ(dest.Length, 7u);  // untouched

  dest.MaximumLength = 20;
  base::ByteReader fits(base::ByteView(ten.data(), ten.size()));
  EXPECT_EQ(ReadWireString(fits, &dest), kSuccess);
  EXPECT_EQ(fits.Position(), 12u);
  EXPECT_EQ(dest.Length, 20u);
  EXPECT_EQ(buffer[9], u'k');
  EXPECT_EQ(buffer[10], 0);  // no terminator written

  CountedString nullBuffer{0, 0, nullptr};
  std::vector<uint8_t> empty = Wire({});
  base::ByteReader emptyReader(base::ByteView(empty.data(), empty.size()));
  EXPECT_EQ(ReadWireString(emptyReader, &nullBuffer), kBufferTooSmall);  // a null buffer never receives a name
}

TEST(WireString, ReadConversions) {
  char16_t buffer[8] = {};
  struct Case {
    const char* what;
    std::vector<uint8_t> text;
    uint16_t length;
  } cases[] = {
      {"four-byte sequence gives a pair", {0xF0, 0x9F, 0x98, 0x80}, 4},
      {"overlong C0", {0xC0, 0x80}, 0},
      {"overlong E0", {0xE0, 0x80, 0x80}, 0},
      {"overlong F0", {0xF0, 0x80, 0x80, 0x80}, 0},
      {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, 0},
      {"lead F5", {0xF5, 0x80, 0x80, 0x80}, 0},
      {"encoded surrogate", {0xED, 0xA0, 0x80}, 0},
      {"continuation out of place", {0x80}, 0},
      {"cut off", {0xE2, 0x82}, 0},
      {"two-byte", {0xC3, 0xA9}, 2},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> w = Wire(c.text);
    CountedString dest{99, sizeof buffer, buffer};
    base::ByteReader reader(base::ByteView(w.data(), w.size()));
    EXPECT_EQ(ReadWireString(reader, &dest), kSuccess) << c.what;
    EXPECT_EQ(dest.Length, c.length) << c.what;
    EXPECT_EQ(reader.Position(), w.size()) << c.what;
  }
  EXPECT_EQ(buffer[0], u'\u00e9');
}

TEST(WireString, NeverReadsPastTheData) {
  char16_t buffer[64] = {};
  CountedString dest{5, sizeof buffer, buffer};
  std::vector<uint8_t> claims = {10, 0, 'a', 'b'};  // says 10, has 2
  base::ByteReader claimsReader(base::ByteView(claims.data(), claims.size()));
  EXPECT_EQ(ReadWireString(claimsReader, &dest), kGeneralFailure);
  EXPECT_EQ(claimsReader.Position(), 0u);
  EXPECT_EQ(dest.Length, 5u);
  std::vector<uint8_t> oneByte = {1};
  base::ByteReader oneByteReader(base::ByteView(oneByte.data(), oneByte.size()));
  EXPECT_EQ(ReadWireString(oneByteReader, &dest), kGeneralFailure);
  EXPECT_EQ(oneByteReader.Position(), 0u);
}

TEST(WireString, RoundTripThroughUtf8) {
  std::u16string text = u"Grüße \U0001F600 日本";
  std::string utf8;
  ASSERT_TRUE(base::Utf16ToUtf8String(text.data(), text.size(), &utf8));
  std::u16string back;
  ASSERT_TRUE(base::Utf8ToUtf16String(utf8, &back));
  EXPECT_EQ(back, text);
}

}  // namespace
}  // namespace kivo::protocol
