// The UTF-8 variants against their UTF-16 originals, on the real emulator over
// HTTP: for the same call both give the same result code in the same order,
// and what one writes the other reads back identically.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "session_env.h"

namespace kivo {
namespace {

using testing::Identity;

constexpr uint32_t kOk = KIVOLIB_STATUS_SUCCESS;
constexpr uint32_t kInvalid = KIVOLIB_STATUS_INVALID_PARAMETER;
constexpr uint32_t kTooSmall = KIVOLIB_STATUS_BUFFER_TOO_SMALL;
constexpr uint32_t kNotInitialized = KIVOLIB_STATUS_NOT_INITIALIZED;
constexpr uint32_t kScope = 0;  // the application's own groups

// A name as a UTF-8 caller and as a UTF-16 caller give it. Malformed UTF-8
// has no UTF-16 form: its counterpart is malformed UTF-16 (a lone
// surrogate), which the original refuses as an invalid name.
struct Text {
  const char* what;
  std::string utf8;
  std::u16string utf16;
  bool wellFormed;
};

const std::u16string kLoneSurrogate(1, u'\xD800');

std::vector<Text> Names() {
  return {
      {"ascii", "disk-a", u"disk-a", true},
      {"e acute", "caf\xC3\xA9", u"caf\u00E9", true},
      {"japanese", "\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C", true},
      {"emoji U+1F600", "\xF0\x9F\x98\x80", u"\U0001F600", true},
      {"empty", "", u"", true},
      {"16 bytes", std::string(16, 'g'), std::u16string(16, u'g'), true},
      {"17 bytes", std::string(17, 'g'), std::u16string(17, u'g'), true},
      {"15 bytes and a 2-byte char", std::string(15, 'g') + "\xC3\xA9", std::u16string(15, u'g') + u"\u00E9", true},
      {"14 bytes and a 2-byte char", std::string(14, 'g') + "\xC3\xA9", std::u16string(14, u'g') + u"\u00E9", true},
      {"32 bytes", std::string(32, 'b'), std::u16string(32, u'b'), true},
      {"33 bytes", std::string(33, 'b'), std::u16string(33, u'b'), true},
      {"31 bytes and a 2-byte char", std::string(31, 'b') + "\xC3\xA9", std::u16string(31, u'b') + u"\u00E9", true},
      {"30 bytes and a 2-byte char", std::string(30, 'b') + "\xC3\xA9", std::u16string(30, u'b') + u"\u00E9", true},
      {"29 bytes and an emoji", std::string(29, 'b') + "\xF0\x9F\x98\x80", std::u16string(29, u'b') + u"\U0001F600",
       true},
      {"overlong C0 AF", "a\xC0\xAF", kLoneSurrogate, false},
      {"lone continuation", "\x80", kLoneSurrogate, false},
      {"truncated E6 97", "x\xE6\x97", kLoneSurrogate, false},
      {"encoded surrogate ED A0 80", "\xED\xA0\x80", kLoneSurrogate, false},
      {"above U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80", kLoneSurrogate, false},
  };
}

CountedString Counted(const std::u16string& s) {
  const auto bytes = static_cast<uint16_t>(s.size() * 2);
  return CountedString{bytes, bytes, const_cast<char16_t*>(s.data())};
}

// What the originals read: the block's or group's name, as UTF-16.
std::u16string BlockName16(ApplicationHandle h, uint32_t block) {
  char16_t units[64] = {};
  BlockAttributes record{0, 0, {0, sizeof units, units}};
  BlockAttributes* p = &record;
  if (KIVOLIB_GetBlockAttributes(h, block, &p) != kOk) return u"<failed>";
  return std::u16string(units, record.BlockName.Length / 2);
}

std::string BlockName8(ApplicationHandle h, uint32_t block) {
  char name[KIVOLIB_BLOCK_NAME_MAX_UTF8 + 1];
  uint32_t a1 = 0, a2 = 0;
  if (KIVOLIB_GetBlockAttributesUtf8(h, block, &a1, &a2, name, sizeof name) != kOk) return "<failed>";
  return name;
}

std::u16string GroupName16(ApplicationHandle h, uint32_t group) {
  char16_t units[64] = {};
  GroupAttributes record{{0, sizeof units, units}, 0};
  GroupAttributes* p = &record;
  if (KIVOLIB_GetPermissionsGroupAttributes(h, kScope, group, &p) != kOk) return u"<failed>";
  return std::u16string(units, record.GroupName.Length / 2);
}

std::string GroupName8(ApplicationHandle h, uint32_t group) {
  char name[KIVOLIB_GROUP_NAME_MAX_UTF8 + 1];
  uint32_t permissions = 0;
  if (KIVOLIB_GetPermissionsGroupAttributesUtf8(h, kScope, group, name, sizeof name, &permissions) != kOk) {
    return "<failed>";
  }
  return name;
}

class Utf8VariantsTest : public testing::SessionEnvironment {
 protected:
  void SetUp() override {
    SessionEnvironment::SetUp();
    options_.device.stateFile = temp_->File("state.db");
    options_.device.maxBlocks = 1024;
    options_.device.maxGroups = 1024;
    Start();
    ASSERT_EQ(Register(&handle_, id_, emulator_->HttpUrl()), kOk);
  }

  // Registers through the variant with this fixture's credentials.
  uint32_t RegisterUtf8(ApplicationHandle* h, const char* id1, const char* id2, const char* id3,
                        const char* user = testing::kUser, const char* password = testing::kPassword,
                        const TransportOptions* options = nullptr) {
    return KIVOLIB_RegisterApplicationUtf8(h, user, password, emulator_->HttpUrl().c_str(), nullptr, id1, id2, id3,
                                           options);
  }

  // A handle that was live once and is no more.
  ApplicationHandle DeadHandle() {
    Identity other(u"gone");
    ApplicationHandle h = nullptr;
    EXPECT_EQ(Register(&h, other, emulator_->HttpUrl()), kOk);
    EXPECT_EQ(KIVOLIB_UnregisterApplication(h), kOk);
    return h;
  }

  // Writes raw bytes as a text straight into the device's state, as a device
  // that does not check its texts would hold them.
  void StoreRaw(const char* table, const char* column, const char* key, uint32_t row, const std::string& bytes) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(options_.device.stateFile.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 60000);  // the device may be finishing a write of its own
    const std::string sql = std::string("UPDATE ") + table + " SET " + column + " = ?1 WHERE " + key + " = ?2";
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    sqlite3_bind_blob(statement, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 2, row);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }

  Identity id_{u"utf8-variants"};
  ApplicationHandle handle_ = nullptr;
};

// Every name-taking variant and its original on the same names: the same
// code, and on success the same name, read back through either reader.
TEST_F(Utf8VariantsTest, NameTakingVariantsMatchTheirOriginals) {
  uint32_t renamedBlock = 0, renamedGroup = 0;
  ASSERT_EQ(KIVOLIB_AllocateBlockUtf8(handle_, 16, 0, "to-rename", &renamedBlock), kOk);
  ASSERT_EQ(KIVOLIB_AddPermissionsGroupUtf8(handle_, kScope, 1, "to-rename", &renamedGroup), kOk);

  struct Operation {
    const char* what;
    uint32_t limit;
    bool isGroup;
    // Runs the operation through the original (utf8 false) or the variant
    // and gives the code and the block or group whose name it set.
    std::function<uint32_t(const Text&, bool utf8, uint32_t* target)> run;
  };
  const std::vector<Operation> operations = {
      {"allocate block", KIVOLIB_BLOCK_NAME_MAX_UTF8, false,
       [&](const Text& t, bool utf8, uint32_t* block) {
         const CountedString name = Counted(t.utf16);
         return utf8 ? KIVOLIB_AllocateBlockUtf8(handle_, 16, 0, t.utf8.c_str(), block)
                     : KIVOLIB_AllocateBlock(handle_, 16, 0, &name, block);
       }},
      {"rename block", KIVOLIB_BLOCK_NAME_MAX_UTF8, false,
       [&](const Text& t, bool utf8, uint32_t* block) {
         const CountedString name = Counted(t.utf16);
         *block = renamedBlock;
         return utf8 ? KIVOLIB_SetBlockNameUtf8(handle_, renamedBlock, t.utf8.c_str())
                     : KIVOLIB_SetBlockName(handle_, renamedBlock, &name);
       }},
      {"add group", KIVOLIB_GROUP_NAME_MAX_UTF8, true,
       [&](const Text& t, bool utf8, uint32_t* group) {
         const CountedString name = Counted(t.utf16);
         return utf8 ? KIVOLIB_AddPermissionsGroupUtf8(handle_, kScope, 3, t.utf8.c_str(), group)
                     : KIVOLIB_AddPermissionsGroup(handle_, kScope, 3, &name, group);
       }},
      {"rename group", KIVOLIB_GROUP_NAME_MAX_UTF8, true,
       [&](const Text& t, bool utf8, uint32_t* group) {
         const CountedString name = Counted(t.utf16);
         *group = renamedGroup;
         return utf8 ? KIVOLIB_SetPermissionsGroupNameUtf8(handle_, kScope, renamedGroup, t.utf8.c_str())
                     : KIVOLIB_SetPermissionsGroupName(handle_, kScope, renamedGroup, &name);
       }},
  };

  for (const Operation& op : operations) {
    for (const Text& t : Names()) {
      SCOPED_TRACE(std::string(op.what) + ": " + t.what);
      const bool valid = t.wellFormed && t.utf8.size() <= op.limit;
      uint32_t viaOriginal = 0, viaVariant = 0;
      const uint32_t original = op.run(t, false, &viaOriginal);
      const std::string nameAfterOriginal =
          op.isGroup ? GroupName8(handle_, viaOriginal) : BlockName8(handle_, viaOriginal);
      const uint32_t variant = op.run(t, true, &viaVariant);
      EXPECT_EQ(variant, original);
      if (!valid) {
        EXPECT_EQ(variant, kInvalid);
      }
      if (valid && !t.utf8.empty()) {
        EXPECT_EQ(variant, kOk);
      }
      if (variant != kOk) continue;
      // Written through either, read through either.
      EXPECT_EQ(nameAfterOriginal, t.utf8);
      if (op.isGroup) {
        EXPECT_EQ(GroupName8(handle_, viaVariant), t.utf8);
        EXPECT_EQ(GroupName16(handle_, viaVariant), t.utf16);
      } else {
        EXPECT_EQ(BlockName8(handle_, viaVariant), t.utf8);
        EXPECT_EQ(BlockName16(handle_, viaVariant), t.utf16);
      }
    }
  }
}

// The checks come in the original's order: the library, then the handle,
// then the arguments (a malformed name, a missing pointer, a missing or
// small output buffer); only a call that passes them all reaches the device.
TEST_F(Utf8VariantsTest, RefusalsComeInTheOriginalsOrder) {
  uint32_t block = 0, group = 0;
  ASSERT_EQ(KIVOLIB_AllocateBlockUtf8(handle_, 16, 0, "kept", &block), kOk);
  ASSERT_EQ(KIVOLIB_AddPermissionsGroupUtf8(handle_, kScope, 1, "kept", &group), kOk);
  const ApplicationHandle dead = DeadHandle();
  const char* bad = "\xC0\xAF";
  uint32_t appId = 0;
  ASSERT_EQ(KIVOLIB_GetCurrentApplicationHandle(handle_, &appId), kOk);
  char out[8];
  uint32_t word = 0, word2 = 0;

  struct Call {
    const char* what;
    std::function<uint32_t(ApplicationHandle)> run;
  };
  const std::vector<Call> calls = {
      {"allocate, bad name", [&](ApplicationHandle h) { return KIVOLIB_AllocateBlockUtf8(h, 16, 0, bad, &word); }},
      {"allocate, null name", [&](ApplicationHandle h) { return KIVOLIB_AllocateBlockUtf8(h, 16, 0, nullptr, &word); }},
      {"allocate, null handle out",
       [&](ApplicationHandle h) { return KIVOLIB_AllocateBlockUtf8(h, 16, 0, "n", nullptr); }},
      {"rename block, bad name", [&](ApplicationHandle h) { return KIVOLIB_SetBlockNameUtf8(h, block, bad); }},
      {"block attributes, null words",
       [&](ApplicationHandle h) { return KIVOLIB_GetBlockAttributesUtf8(h, block, nullptr, &word2, out, sizeof out); }},
      {"block attributes, null buffer",
       [&](ApplicationHandle h) { return KIVOLIB_GetBlockAttributesUtf8(h, block, &word, &word2, nullptr, 64); }},
      {"add group, bad name",
       [&](ApplicationHandle h) { return KIVOLIB_AddPermissionsGroupUtf8(h, kScope, 1, bad, &word); }},
      {"rename group, bad name",
       [&](ApplicationHandle h) { return KIVOLIB_SetPermissionsGroupNameUtf8(h, kScope, group, bad); }},
      {"group attributes, null permissions",
       [&](ApplicationHandle h) {
         return KIVOLIB_GetPermissionsGroupAttributesUtf8(h, kScope, group, out, sizeof out, nullptr);
       }},
      {"group attributes, capacity 0",
       [&](ApplicationHandle h) { return KIVOLIB_GetPermissionsGroupAttributesUtf8(h, kScope, group, out, 0, &word); }},
      {"application attributes, null buffers",
       [&](ApplicationHandle h) { return KIVOLIB_GetApplicationAttributesUtf8(h, appId, nullptr, 64, nullptr, 64); }},
  };
  // A handle that is not live is refused before any argument, and sends
  // nothing; a live one reaches the argument checks.
  const size_t logged = emulator_->device().Log().Snapshot().size();
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(dead), kInvalid);
    EXPECT_EQ(c.run(nullptr), kInvalid);
  }
  EXPECT_EQ(emulator_->device().Log().Snapshot().size(), logged);
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    const uint32_t live = c.run(handle_);
    EXPECT_TRUE(live == kInvalid || live == kTooSmall) << live;
  }

  ASSERT_EQ(KIVOLIB_Uninitialize(), kOk);
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(handle_), kNotInitialized);
  }
}

// Registration through either function: the same identity is the same
// session, the same limits hold, and the same credentials are refused.
TEST_F(Utf8VariantsTest, RegistrationMatchesTheOriginal) {
  ApplicationHandle h = nullptr;
  ASSERT_EQ(RegisterUtf8(&h, "utf8-variants", "sessions", "1.0"), kOk);
  EXPECT_EQ(h, handle_);

  // An identity of non-ASCII text registered through the original is found
  // again through the variant.
  Identity wide(u"\u65E5\u672C", u"caf\u00E9", u"\U0001F600");
  ApplicationHandle viaOriginal = nullptr, viaVariant = nullptr;
  ASSERT_EQ(Register(&viaOriginal, wide, emulator_->HttpUrl()), kOk);
  ASSERT_EQ(RegisterUtf8(&viaVariant, "\xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9", "\xF0\x9F\x98\x80"), kOk);
  EXPECT_EQ(viaVariant, viaOriginal);
  uint32_t appId = 0;
  ASSERT_EQ(KIVOLIB_GetCurrentApplicationHandle(viaVariant, &appId), kOk);
  char a1[KIVOLIB_IDENTITY_MAX_UTF8 + 1], a2[KIVOLIB_IDENTITY_MAX_UTF8 + 1];
  ASSERT_EQ(KIVOLIB_GetApplicationAttributesUtf8(handle_, appId, a1, sizeof a1, a2, sizeof a2), kOk);
  EXPECT_STREQ(a1, "\xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_STREQ(a2, "caf\xC3\xA9");

  const std::string at(64, 'i'), over(65, 'i'), atMulti = std::string(62, 'i') + "\xC3\xA9",
                                                overMulti = std::string(63, 'i') + "\xC3\xA9";
  static constexpr TransportOptions kKerberos{nullptr, nullptr, 1};
  struct Case {
    const char* what;
    const char* id1;
    const char* user;
    const char* password;
    const TransportOptions* options;
    uint32_t expected;
  } cases[] = {
      {"64-byte identity", at.c_str(), testing::kUser, testing::kPassword, nullptr, kOk},
      {"62 bytes and a 2-byte char", atMulti.c_str(), testing::kUser, testing::kPassword, nullptr, kOk},
      {"empty identity", "", testing::kUser, testing::kPassword, nullptr, kOk},
      {"65-byte identity", over.c_str(), testing::kUser, testing::kPassword, nullptr, kInvalid},
      {"63 bytes and a 2-byte char", overMulti.c_str(), testing::kUser, testing::kPassword, nullptr, kInvalid},
      {"malformed identity", "\xED\xA0\x80", testing::kUser, testing::kPassword, nullptr, kInvalid},
      {"null identity", nullptr, testing::kUser, testing::kPassword, nullptr, kInvalid},
      {"malformed password", "p", testing::kUser, "correct \xE6\x97", nullptr, kInvalid},
      {"malformed user name", "p", "adm\x80", testing::kPassword, nullptr, kInvalid},
      {"null password", "p", testing::kUser, nullptr, nullptr, kInvalid},
      {"user name with Kerberos", "p", testing::kUser, nullptr, &kKerberos, kInvalid},
      {"malformed user name with Kerberos", "p", "\xF4\x90\x80\x80", nullptr, &kKerberos, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ApplicationHandle got = nullptr;
    EXPECT_EQ(RegisterUtf8(&got, c.id1, "two", "three", c.user, c.password, c.options), c.expected);
  }
  ApplicationHandle got = nullptr;
  Identity p(u"p", u"two", u"three");
  const uint32_t refused = Register(&got, p, emulator_->HttpUrl(), testing::kUser16, u"wrong horse");
  EXPECT_NE(refused, kOk);
  EXPECT_EQ(RegisterUtf8(&got, "p", "two", "three", testing::kUser, "wrong horse"), refused);
  EXPECT_EQ(RegisterUtf8(nullptr, "p", "two", "three"), kInvalid);
  EXPECT_EQ(KIVOLIB_RegisterApplicationUtf8(&got, testing::kUser, testing::kPassword, nullptr, nullptr, "p", "q", "r",
                                            nullptr),
            KIVOLIB_STATUS_NO_TARGET);
  ASSERT_EQ(KIVOLIB_Uninitialize(), kOk);
  EXPECT_EQ(RegisterUtf8(&got, "\x80", "two", "three"), kNotInitialized);
}

// The version queries: the same answer, and the same refusals in the same
// order (no target before the library; the library before the arguments).
TEST_F(Utf8VariantsTest, VersionQueriesMatchTheOriginals) {
  const std::string url = emulator_->HttpUrl();
  ApiVersion original{}, variant{};
  ASSERT_EQ(KIVOLIB_GetAPIVersionEx(&original, testing::kUser16, testing::kPassword16, url.c_str(), nullptr), kOk);
  ASSERT_EQ(KIVOLIB_GetAPIVersionExUtf8(&variant, testing::kUser, testing::kPassword, url.c_str(), nullptr), kOk);
  EXPECT_EQ(variant.Major, original.Major);
  EXPECT_EQ(variant.Minor, original.Minor);
  variant = {};
  ASSERT_EQ(KIVOLIB_GetAPIVersionUtf8(testing::kUser, testing::kPassword, url.c_str(), &variant), kOk);
  EXPECT_EQ(variant.Minor, original.Minor);

  // Text that does not convert is refused even where no credentials are
  // needed (Kerberos, the local device) or any are taken (useKerberos 2).
  static constexpr TransportOptions kKerberos{nullptr, nullptr, 1};
  static constexpr TransportOptions kAnything{nullptr, nullptr, 2};
  ApiVersion v{};
  EXPECT_EQ(KIVOLIB_GetAPIVersionExUtf8(&v, "\xF4\x90\x80\x80", nullptr, url.c_str(), &kKerberos), kInvalid);
  EXPECT_EQ(KIVOLIB_GetAPIVersionExUtf8(&v, testing::kUser, "\xED\xA0\x80", url.c_str(), &kAnything), kInvalid);
  EXPECT_EQ(KIVOLIB_GetAPIVersionUtf8(testing::kUser, "\x80", nullptr, &v), kInvalid);
  EXPECT_EQ(KIVOLIB_GetAPIVersionExUtf8(&v, testing::kUser, "\xC0\xAF", url.c_str(), nullptr), kInvalid);
  EXPECT_EQ(KIVOLIB_GetAPIVersionUtf8("\xE6\x97", testing::kPassword, url.c_str(), &v), kInvalid);
  EXPECT_EQ(KIVOLIB_GetAPIVersionUtf8(testing::kUser, testing::kPassword, url.c_str(), nullptr), kInvalid);
  EXPECT_EQ(KIVOLIB_GetAPIVersionExUtf8(&v, testing::kUser, "\xC0\xAF", nullptr, nullptr), KIVOLIB_STATUS_NO_TARGET);
  ASSERT_EQ(KIVOLIB_Uninitialize(), kOk);
  EXPECT_EQ(KIVOLIB_GetAPIVersionExUtf8(&v, testing::kUser, "\xC0\xAF", url.c_str(), nullptr), kNotInitialized);
  EXPECT_EQ(KIVOLIB_GetAPIVersionUtf8(testing::kUser, "\xC0\xAF", url.c_str(), &v), kNotInitialized);
  EXPECT_EQ(KIVOLIB_GetAPIVersionExUtf8(&v, nullptr, nullptr, nullptr, nullptr), KIVOLIB_STATUS_NO_TARGET);
}

// Output capacity counts the NUL: length + 1 fits, length does not (4104,
// with the block's words written all the same, as the original does).
TEST_F(Utf8VariantsTest, OutputNeedsRoomForTheTextAndItsNul) {
  const std::string name = "caf\xC3\xA9-\xF0\x9F\x98\x80";  // 10 bytes
  uint32_t block = 0, group = 0;
  ASSERT_EQ(KIVOLIB_AllocateBlockUtf8(handle_, 16, 0, name.c_str(), &block), kOk);
  ASSERT_EQ(KIVOLIB_AddPermissionsGroupUtf8(handle_, kScope, 5, name.c_str(), &group), kOk);
  uint32_t expected1 = 0, expected2 = 0;
  {
    char16_t units[32];
    BlockAttributes record{0, 0, {0, sizeof units, units}};
    BlockAttributes* p = &record;
    ASSERT_EQ(KIVOLIB_GetBlockAttributes(handle_, block, &p), kOk);
    expected1 = record.Attribute1;
    expected2 = record.Attribute2;
  }

  for (const uint32_t capacity : {11u, 10u, 1u, 0u}) {
    SCOPED_TRACE(capacity);
    const uint32_t expected = capacity > name.size() ? kOk : kTooSmall;
    char out[16];
    std::memset(out, '#', sizeof out);
    uint32_t a1 = 0xEEEE, a2 = 0xEEEE;
    EXPECT_EQ(KIVOLIB_GetBlockAttributesUtf8(handle_, block, &a1, &a2, out, capacity), expected);
    EXPECT_EQ(a1, expected1);
    EXPECT_EQ(a2, expected2);
    EXPECT_EQ(std::string(out, expected == kOk ? name.size() + 1 : sizeof out),
              expected == kOk ? name + '\0' : std::string(sizeof out, '#'));

    std::memset(out, '#', sizeof out);
    uint32_t permissions = 0xEEEE;
    EXPECT_EQ(KIVOLIB_GetPermissionsGroupAttributesUtf8(handle_, kScope, group, out, capacity, &permissions), expected);
    EXPECT_EQ(permissions, expected == kOk ? 5u : 0xEEEEu);
    if (expected == kOk) {
      EXPECT_STREQ(out, name.c_str());
    }
  }

  // Both identity strings or neither: one short buffer writes nothing.
  uint32_t appId = 0;
  ASSERT_EQ(KIVOLIB_GetCurrentApplicationHandle(handle_, &appId), kOk);
  char a1[16], a2[16];
  std::memset(a1, '#', sizeof a1);
  EXPECT_EQ(KIVOLIB_GetApplicationAttributesUtf8(handle_, appId, a1, sizeof a1, a2, 8), kTooSmall);  // "sessions"
  EXPECT_EQ(a1[0], '#');
  EXPECT_EQ(KIVOLIB_GetApplicationAttributesUtf8(handle_, appId, a1, sizeof a1, a2, 9), kOk);
  EXPECT_STREQ(a1, "utf8-variants");
  EXPECT_STREQ(a2, "sessions");
}

// What a device holds is not the library's to trust: text that is not
// well-formed reads as empty through both, a NUL inside reads as empty
// through the variant (it cannot say where such a name ends), a name longer
// than the record allows is refused by both, and an identity string longer
// than the library sets reads whole when the buffer is big enough.
TEST_F(Utf8VariantsTest, DeviceTextTheLibraryWouldNotHaveSet) {
  uint32_t block = 0;
  ASSERT_EQ(KIVOLIB_AllocateBlockUtf8(handle_, 16, 0, "plain", &block), kOk);
  struct Case {
    const char* what;
    std::string stored;
    uint32_t expected;
    std::string expected8;
    std::u16string expected16;
  } cases[] = {
      {"malformed", "ab\xE6\x97", kOk, "", u""},
      {"encoded surrogate", "\xED\xA0\x80", kOk, "", u""},
      {"NUL inside", std::string("ab\0cd", 5), kOk, "", std::u16string(u"ab\0cd", 5)},
      {"33 bytes", std::string(33, 'L'), kTooSmall, "", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreRaw("blocks", "name", "handle", block, c.stored);
    std::vector<char> out(KIVOLIB_DEVICE_TEXT_MAX_UTF8 + 1, '#');
    uint32_t a1 = 0xEEEE, a2 = 0xEEEE;
    ASSERT_EQ(KIVOLIB_GetBlockAttributesUtf8(handle_, block, &a1, &a2, out.data(), static_cast<uint32_t>(out.size())),
              c.expected);
    // A record the original refuses whole leaves the words as they were.
    EXPECT_EQ(a1 == 0xEEEE, c.expected != kOk);
    if (c.expected == kOk) {
      EXPECT_EQ(std::string(out.data()), c.expected8);
    }
    std::vector<char16_t> units(4096);
    BlockAttributes record{0xEEEE, 0xEEEE, {0, static_cast<uint16_t>(units.size() * 2), units.data()}};
    BlockAttributes* p = &record;
    ASSERT_EQ(KIVOLIB_GetBlockAttributes(handle_, block, &p), c.expected);
    EXPECT_EQ(record.Attribute1 == 0xEEEE, c.expected != kOk);
    if (c.expected == kOk) {
      EXPECT_EQ(std::u16string(units.data(), record.BlockName.Length / 2), c.expected16);
    }
  }

  uint32_t appId = 0;
  ASSERT_EQ(KIVOLIB_GetCurrentApplicationHandle(handle_, &appId), kOk);
  const std::string wide(100, 'W');
  StoreRaw("applications", "attribute1", "id", appId, wide);
  StoreRaw("applications", "attribute2", "id", appId, "");
  std::vector<char> a1(wide.size() + 1), a2(1);
  EXPECT_EQ(
      KIVOLIB_GetApplicationAttributesUtf8(handle_, appId, a1.data(), KIVOLIB_IDENTITY_MAX_UTF8 + 1, a2.data(), 1),
      kTooSmall);
  ASSERT_EQ(
      KIVOLIB_GetApplicationAttributesUtf8(handle_, appId, a1.data(), static_cast<uint32_t>(a1.size()), a2.data(), 1),
      kOk);
  EXPECT_EQ(std::string(a1.data()), wide);
  EXPECT_EQ(a2[0], '\0');
}

// Several threads on one handle through the variants at once: each sees its
// own names, and the session stays usable.
TEST_F(Utf8VariantsTest, ThreadsShareOneHandleThroughTheVariants) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      if (KIVOLIB_InitializeCOMinThread() != kOk) {
        ++failures;
        return;
      }
      for (int r = 0; r < kRounds; ++r) {
        const std::string name = "\xE6\x97\xA5-" + std::to_string(t) + "-" + std::to_string(r);
        uint32_t block = 0, group = 0, a1 = 0, a2 = 0, permissions = 0;
        char out[KIVOLIB_BLOCK_NAME_MAX_UTF8 + 1];
        bool ok =
            KIVOLIB_AllocateBlockUtf8(handle_, 8, 0, name.c_str(), &block) == kOk &&
            KIVOLIB_GetBlockAttributesUtf8(handle_, block, &a1, &a2, out, sizeof out) == kOk && name == out &&
            KIVOLIB_SetBlockNameUtf8(handle_, block, "\xC3\xA9") == kOk &&
            KIVOLIB_AddPermissionsGroupUtf8(handle_, kScope, 1, name.c_str(), &group) == kOk &&
            KIVOLIB_GetPermissionsGroupAttributesUtf8(handle_, kScope, group, out, sizeof out, &permissions) == kOk &&
            name == out && KIVOLIB_DeallocateBlock(handle_, block) == kOk &&
            KIVOLIB_RemovePermissionsGroup(handle_, kScope, group) == kOk;
        if (!ok) ++failures;
      }
      KIVOLIB_UninitializeCOMinThread();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  uint32_t available = 0;
  EXPECT_EQ(KIVOLIB_GetBytesAvailable(handle_, &available), kOk);
}

}  // namespace
}  // namespace kivo
