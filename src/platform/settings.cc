// The NAME=VALUE format of the settings file and the two values the library
// knows: CRYPTO (read only) and UUID (read, and added once).
#include "platform/settings.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/settings_file.h"

namespace kivo::platform {

namespace {

constexpr char kDefaultSettingsFile[] = "/etc/kivolib/settings";
constexpr char kLockFileName[] = "settings.lock";
constexpr std::string_view kUuidName = "UUID";
constexpr std::string_view kCryptoName = "CRYPTO";

// No value the library reads comes near this; a longer line is kept on
// rewrite but never taken as a setting.
constexpr size_t kMaxLineLength = 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits one line (without its '\n') into name and value. False for blank
// lines, comments, over-long lines and lines without '='.
bool ParseSettingLine(std::string_view line, std::string_view* name, std::string_view* value) {
  if (line.size() > kMaxLineLength) return false;
  line = Trim(line);
  if (line.empty() || line.front() == '#') return false;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *name = Trim(line.substr(0, eq));
  *value = Trim(line.substr(eq + 1));
  return true;
}

// Calls visit(line, isSetting, name, value) for every line of text; line
// includes its '\n' when it has one.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(0, end);
    std::string_view name;
    std::string_view value;
    const bool isSetting = ParseSettingLine(line.substr(0, nl == std::string_view::npos ? end : nl), &name, &value);
    visit(line, isSetting, name, value);
    text.remove_prefix(end);
  }
}

// The value of the last NAME= line (a later line overrides an earlier one).
bool FindValue(const std::string& text, std::string_view wanted, std::string* value) {
  bool found = false;
  ForEachLine(text, [&](std::string_view, bool isSetting, std::string_view name, std::string_view v) {
    if (isSetting && name == wanted) {
      value->assign(v.data(), v.size());
      found = true;
    }
  });
  return found;
}

bool LoadValue(std::string_view wanted, std::string* value) {
  std::string text;
  if (ReadSettingsText(SettingsFilePath(), &text) != FileReadStatus::kRead) return false;
  return FindValue(text, wanted, value);
}

// Decimal, or 0x/0X followed by hex digits; nothing else, no sign, and no
// value above 32 bits.
bool ParseU32(std::string_view text, uint32_t* out) {
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    const int d = HexValue(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return false;
    v = v * base + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFu) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// Hex pairs, at most 16 bytes. An empty value reads as unreadable: taking
// it as "zero bytes" would pin the identifier to the query's leftovers.
bool ParseHexBytes(std::string_view text, uint8_t out[16], size_t* count) {
  if (text.empty() || text.size() % 2 != 0 || text.size() > 32) return false;
  uint8_t bytes[16];
  const size_t n = text.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  std::memcpy(out, bytes, n);
  *count = n;
  return true;
}

std::string FormatHexBytes(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[bytes[i] >> 4]);
    s.push_back(kDigits[bytes[i] & 0xF]);
  }
  return s;
}

// text with every UUID line dropped and one UUID=<hex> in place of the
// first of them (or appended); every other line is kept byte for byte.
std::string WithUuid(const std::string& text, const uint8_t uuid[16]) {
  const std::string entry = std::string(kUuidName) + "=" + FormatHexBytes(uuid, 16) + "\n";
  std::string result;
  result.reserve(text.size() + entry.size() + 1);
  bool placed = false;
  ForEachLine(text, [&](std::string_view line, bool isSetting, std::string_view name, std::string_view) {
    if (isSetting && name == kUuidName) {
      if (!placed) result += entry;
      placed = true;
    } else {
      result.append(line.data(), line.size());
    }
  });
  if (!placed) {
    if (!result.empty() && result.back() != '\n') result.push_back('\n');
    result += entry;
  }
  return result;
}

}  // namespace

std::string SettingsFilePath() {
  const char* path = std::getenv("KIVOLIB_SETTINGS_FILE");
  return path != nullptr && path[0] != '\0' ? std::string(path) : std::string(kDefaultSettingsFile);
}

ResultCode ReadCryptoSetting(uint32_t* value) {
  if (value == nullptr) return kGeneralFailure;
  std::string text;
  uint32_t parsed = 0;
  if (!LoadValue(kCryptoName, &text) || !ParseU32(text, &parsed)) return kGeneralFailure;
  *value = parsed;
  return kSuccess;
}

bool ReadStoredUuid(uint8_t out[16], size_t* bytesRead) {
  std::string text;
  size_t n = 0;
  if (!LoadValue(kUuidName, &text) || !ParseHexBytes(text, out, &n)) return false;
  if (bytesRead != nullptr) *bytesRead = n;
  return true;
}

ResultCode StoreUuidOnce(uint8_t out[16]) {
  const std::string path = SettingsFilePath();
  const std::string dir = DirectoryOf(path);
  const bool dirReady = EnsureSettingsDirectory(dir) == kSuccess;
  const SettingsLock lock(dir + "/" + kLockFileName);

  // Another process may have stored its identifier while we were deciding:
  // then that one is the machine's.
  std::string text;
  const FileReadStatus status = ReadSettingsText(path, &text);
  std::string stored;
  size_t n = 0;
  if (status == FileReadStatus::kRead && FindValue(text, kUuidName, &stored) && ParseHexBytes(stored, out, &n)) {
    return kSuccess;
  }
  // Without the lock, or over a file that could not be read whole, writing
  // could lose another process's identifier or the administrator's lines.
  if (!dirReady || !lock.Held() || status == FileReadStatus::kUnreadable) return kGeneralFailure;
  return ReplaceSettingsText(path, WithUuid(text, out));
}

}  // namespace kivo::platform
