// Fuzz target: every exported operation that talks to a device, end to end,
// with the fuzz input as what the device answers.
//
// A session record is put into the session list by hand and a scripted road
// replaces the transports (support/scripted_road.h), so the input reaches
// CheckResponse and then each operation's result copying exactly as a
// device's answer would. Caller buffers sit between canaries, and after each
// call the target checks what the interface promises: nothing written
// outside the caller's buffers or past what the call reports, outputs left
// alone on failure, lists cut to the caller's capacity, names that fit and
// are well-formed UTF-16, read data taken from the right bytes, the session
// list changed only by the operations that may change it.
//
// Input: flags (u8, support/scripted_road.h road::k*), operation (u8),
// shape (four u16: a, b, c, maximum message size), then the responses as
// records (u16 length, bytes), one per transaction.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kivolib.h"
#include "operations_input.h"
#include "protocol/digest.h"
#include "protocol/session.h"
#include "base/utf8.h"
#include "protocol/session_list.h"
#include "protocol/wire_string.h"
#include "storage/block_data.h"
#include "support/check.h"
#include "support/fuzz_input.h"
#include "support/guarded.h"
#include "support/library_env.h"
#include "support/scripted_road.h"
#include "support/trace.h"

namespace {

using namespace kivo;
using fuzz::GuardedBuffer;
using fuzz::GuardedWord;
using fuzz::ops::Shape;

// What one run hands to an operation.
struct Run {
  fuzz::HandMadeSession& session;
  const fuzz::RoadScript& script;
  Shape shape;
  ApplicationHandle handle() const { return session.handle(); }
};

constexpr uint32_t kListCapacityLimit = 1100;  // a little past the longest list (1028 entries)
constexpr uint32_t kNameCapacityLimit = 300;
constexpr uint32_t kTransferLimit = 20000;  // a few chunks of the largest size

// ---- Identity of the registrations the target runs --------------------------

struct Identity {
  char16_t text1[9] = u"Fuzz app";
  char16_t text2[7] = u"Vendor";
  char16_t text3[4] = u"1.0";
  CountedString ids[3];
  uint8_t host[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  protocol::RegistrationKeys keys{};

  Identity() {
    char16_t* texts[3] = {text1, text2, text3};
    for (int i = 0; i < 3; ++i) {
      size_t n = 0;
      while (texts[i][n] != 0) ++n;
      ids[i].Length = ids[i].MaximumLength = static_cast<uint16_t>(2 * n);
      ids[i].Buffer = texts[i];
    }
    FUZZ_CHECK(protocol::DeriveRegistrationKeys(host, &ids[0], &ids[1], &ids[2], &keys) == kSuccess, "key derivation");
  }
};

Identity& TheIdentity() {
  static Identity* identity = new Identity;
  return *identity;
}

// ---- Checks shared by the operations -----------------------------------------

// A caller's CountedString record whose Buffer lies between canaries.
class GuardedName {
 public:
  // capacity bytes of Buffer (none when absent), Length initial.
  GuardedName(bool present, uint16_t capacity, uint16_t initialLength)
      : buffer_(present ? capacity : 0), present_(present), initial_(initialLength) {}

  void FillIn(CountedString* s) {
    s->Length = initial_;
    s->MaximumLength = static_cast<uint16_t>(buffer_.capacity());
    s->Buffer = present_ ? reinterpret_cast<char16_t*>(buffer_.data()) : nullptr;
  }

  // After the call: the record and its buffer as the result allows.
  void Check(const CountedString& s, bool mayBeWritten, const char* what) {
    FUZZ_CHECK(buffer_.GuardsIntact(), "%s: canary around the name buffer overwritten", what);
    FUZZ_CHECK(s.Buffer == (present_ ? reinterpret_cast<char16_t*>(buffer_.data()) : nullptr) &&
                   s.MaximumLength == buffer_.capacity(),
               "%s: Buffer or MaximumLength changed", what);
    if (!mayBeWritten) {
      FUZZ_CHECK(s.Length == initial_, "%s: Length %u changed on failure", what, s.Length);
      FUZZ_CHECK(buffer_.UntouchedFrom(0), "%s: name buffer written on failure", what);
      return;
    }
    if (s.Length == initial_ && buffer_.UntouchedFrom(0)) return;  // left as it was (or written empty)
    FUZZ_CHECK(s.Length <= s.MaximumLength && s.Length % 2 == 0, "%s: Length %u, MaximumLength %u", what, s.Length,
               s.MaximumLength);
    FUZZ_CHECK(buffer_.UntouchedFrom(s.Length), "%s: name buffer written past Length %u", what, s.Length);
    if (s.Length != 0) {
      FUZZ_CHECK(base::IsWellFormedUtf16(s.Buffer, s.Length / 2u), "%s: name is not well-formed UTF-16", what);
    }
  }

 private:
  GuardedBuffer buffer_;
  bool present_;
  uint16_t initial_;
};

GuardedName NameFor(const Shape& shape) {
  const bool present = (shape.c & fuzz::ops::kNoNameBuffer) == 0;
  const uint16_t capacity = static_cast<uint16_t>(shape.a % kNameCapacityLimit);
  // A record without a Buffer must have Length 0, or the call refuses it.
  return GuardedName(present, capacity, present ? shape.b : 0);
}

uint32_t CheckWord(GuardedWord& word, uint32_t result, const char* what) {
  FUZZ_CHECK(word.GuardsIntact(), "%s: canary around an output word overwritten", what);
  if (result != 0) FUZZ_CHECK(word.Unchanged(), "%s: output written on failure %u", what, result);
  return result;
}

// A list operation: capacity from shape.a; on success at most that many
// entries and nothing past the count; on failure nothing at all.
template <typename Call>
uint32_t CheckList(Run& run, const char* what, Call call) {
  const uint32_t capacity = run.shape.a % kListCapacityLimit;
  GuardedBuffer entries(capacity * 4u);
  GuardedWord listValue;
  GuardedWord count(capacity);
  const uint32_t r = call(listValue.get(), count.get(), reinterpret_cast<uint32_t*>(entries.data()));
  FUZZ_CHECK(entries.GuardsIntact(), "%s: canary around the entries overwritten", what);
  CheckWord(listValue, r, what);
  CheckWord(count, r, what);
  if (r == 0) {
    FUZZ_CHECK(count.value() <= capacity, "%s: count %u above capacity %u", what, count.value(), capacity);
    FUZZ_CHECK(entries.UntouchedFrom(count.value() * 4u), "%s: entries written past count %u", what, count.value());
  } else {
    FUZZ_CHECK(entries.UntouchedFrom(0), "%s: entries written on failure %u", what, r);
  }
  return r;
}

// An attribute query into a record with words and one name: the words may
// be written on success and on 4104 only, the name on success only.
template <typename Record, typename Call>
uint32_t CheckAttributes(Run& run, const char* what, CountedString Record::*name, Call call) {
  GuardedName guardedName = NameFor(run.shape);
  GuardedBuffer recordMemory(sizeof(Record));
  Record* record = reinterpret_cast<Record*>(recordMemory.data());
  std::memset(record, 0x5A, sizeof(Record));
  guardedName.FillIn(&(record->*name));
  Record before;
  std::memcpy(&before, record, sizeof before);

  Record* address = record;
  const uint32_t r = call(&address);
  FUZZ_CHECK(address == record, "%s: the caller's record address changed", what);
  FUZZ_CHECK(recordMemory.GuardsIntact(), "%s: canary around the record overwritten", what);
  guardedName.Check(record->*name, r == 0, what);
  if (r != 0 && r != KIVOLIB_STATUS_BUFFER_TOO_SMALL) {
    FUZZ_CHECK(std::memcmp(&before, record, sizeof before) == 0, "%s: record written on failure %u", what, r);
  }
  return r;
}

// ---- The operations -------------------------------------------------------------

uint32_t GetRegisteredApplications(Run& run) {
  return CheckList(run, "GetRegisteredApplications", [&](uint32_t* value, uint32_t* count, uint32_t* ids) {
    return KIVOLIB_GetRegisteredApplications(run.handle(), run.shape.b, value, count, ids);
  });
}

uint32_t GetApplicationAttributes(Run& run) {
  const char* what = "GetApplicationAttributes";
  const Shape& s = run.shape;
  const bool noBuffers = (s.c & fuzz::ops::kNoNameBuffer) != 0;
  GuardedName first(!noBuffers, static_cast<uint16_t>(s.a % kNameCapacityLimit), noBuffers ? 0 : 7);
  GuardedName second(!noBuffers, static_cast<uint16_t>(s.b % kNameCapacityLimit), noBuffers ? 0 : 9);
  GuardedBuffer recordMemory(sizeof(ApplicationAttributes));
  auto* record = reinterpret_cast<ApplicationAttributes*>(recordMemory.data());
  first.FillIn(&record->AttributeString1);
  second.FillIn(&record->AttributeString2);
  const uint32_t r = KIVOLIB_GetApplicationAttributes(run.handle(), s.c, record);
  FUZZ_CHECK(recordMemory.GuardsIntact(), "%s: canary around the record overwritten", what);
  // The first string may be written even when the second then fails.
  first.Check(record->AttributeString1, true, what);
  second.Check(record->AttributeString2, r == 0, what);
  return r;
}

uint32_t RemoveApplication(Run& run) {
  const uint32_t r = KIVOLIB_RemoveApplication(run.handle());
  FUZZ_CHECK((r == 0) == !run.session.Live(), "RemoveApplication: result %u, session live %d", r,
             run.session.Live());
  return r;
}

uint32_t UnregisterApplication(Run& run) {
  const uint32_t r = KIVOLIB_UnregisterApplication(run.handle());
  FUZZ_CHECK((r == 0) == !run.session.Live(), "UnregisterApplication: result %u, session live %d", r,
             run.session.Live());
  return r;
}

uint32_t GetBytesAvailable(Run& run) {
  GuardedWord bytes;
  return CheckWord(bytes, KIVOLIB_GetBytesAvailable(run.handle(), bytes.get()), "GetBytesAvailable");
}

uint32_t GetTimeoutValues(Run& run) {
  GuardedWord first, second;
  const uint32_t r = KIVOLIB_GetTimeoutValues(run.handle(), first.get(), second.get());
  CheckWord(first, r, "GetTimeoutValues");
  CheckWord(second, r, "GetTimeoutValues");
  return r;
}

uint32_t GetCurrentApplicationHandle(Run& run) {
  GuardedWord id;
  const uint32_t r = KIVOLIB_GetCurrentApplicationHandle(run.handle(), id.get());
  CheckWord(id, r, "GetCurrentApplicationHandle");
  FUZZ_CHECK(r == 0 && id.value() == fuzz::HandMadeSession::kApplicationId && fuzz::ScriptedRoadCalls() == 0,
             "GetCurrentApplicationHandle: %u, id %u, %zu exchanges", r, id.value(), fuzz::ScriptedRoadCalls());
  return r;
}

// A valid name of up to 16 characters, chosen by the shape.
struct NameArgument {
  char16_t text[16];
  CountedString s;
  explicit NameArgument(uint16_t seed) {
    const size_t n = seed % 17;
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char16_t>(u'a' + (seed + i) % 26);
    s.Length = s.MaximumLength = static_cast<uint16_t>(2 * n);
    s.Buffer = n != 0 ? text : nullptr;
  }
};

uint32_t AllocateBlock(Run& run) {
  NameArgument name(run.shape.c);
  GuardedWord block;
  return CheckWord(block, KIVOLIB_AllocateBlock(run.handle(), run.shape.a, run.shape.b, &name.s, block.get()),
            "AllocateBlock");
}

uint32_t GetAllocatedBlocks(Run& run) {
  return CheckList(run, "GetAllocatedBlocks", [&](uint32_t* value, uint32_t* count, uint32_t* handles) {
    return KIVOLIB_GetAllocatedBlocks(run.handle(), run.shape.b, run.shape.c, value, count, handles);
  });
}

uint32_t GetBlockAttributes(Run& run) {
  return CheckAttributes(run, "GetBlockAttributes", &BlockAttributes::BlockName, [&](BlockAttributes** record) {
    return KIVOLIB_GetBlockAttributes(run.handle(), run.shape.c, record);
  });
}

uint32_t SetBlockName(Run& run) {
  NameArgument name(run.shape.a);
  return KIVOLIB_SetBlockName(run.handle(), run.shape.b, &name.s);
}

uint32_t SetBlockVisibility(Run& run) { return KIVOLIB_SetBlockVisibility(run.handle(), run.shape.a, run.shape.b); }

uint32_t GetBlockWriteEraseLimit(Run& run) {
  GuardedWord limit;
  return CheckWord(limit, KIVOLIB_GetBlockWriteEraseLimit(run.handle(), run.shape.a, limit.get()), "GetBlockWriteEraseLimit");
}

uint32_t DeallocateBlock(Run& run) { return KIVOLIB_DeallocateBlock(run.handle(), run.shape.a); }
uint32_t LockBlock(Run& run) { return KIVOLIB_LockBlock(run.handle(), run.shape.a); }
uint32_t UnlockBlock(Run& run) { return KIVOLIB_UnlockBlock(run.handle(), run.shape.a); }

uint32_t TransferOffset(const Shape& s) { return static_cast<uint32_t>(s.b) | (static_cast<uint32_t>(s.c) << 16); }

uint32_t WriteBlock(Run& run) {
  const uint32_t size = run.shape.a % kTransferLimit;
  GuardedBuffer data(size);
  GuardedWord written;
  const uint32_t r = KIVOLIB_WriteBlock(run.handle(), 7, TransferOffset(run.shape), size, written.get(), data.data());
  FUZZ_CHECK(data.GuardsIntact() && data.UntouchedFrom(0), "WriteBlock: the caller's data changed");
  FUZZ_CHECK(written.GuardsIntact(), "WriteBlock: canary around the counter overwritten");
  if (r == KIVOLIB_STATUS_INVALID_PARAMETER && fuzz::ScriptedRoadCalls() == 0) return r;
  FUZZ_CHECK(written.value() <= size && (r != 0 || written.value() == size), "WriteBlock: %u of %u bytes, result %u",
             written.value(), size, r);
  return r;
}

uint32_t ReadBlock(Run& run) {
  const uint32_t size = run.shape.a % kTransferLimit;
  const uint32_t offset = TransferOffset(run.shape);
  GuardedBuffer buffer(size);
  GuardedWord read;
  const uint32_t r = KIVOLIB_ReadBlock(run.handle(), 7, offset, size, read.get(), buffer.data());
  FUZZ_CHECK(buffer.GuardsIntact() && read.GuardsIntact(), "ReadBlock: canary overwritten");
  if (r == KIVOLIB_STATUS_INVALID_PARAMETER && fuzz::ScriptedRoadCalls() == 0) return r;
  const uint32_t got = read.value();
  FUZZ_CHECK(got <= size, "ReadBlock: %u bytes read into %u", got, size);
  FUZZ_CHECK(buffer.UntouchedFrom(got), "ReadBlock: buffer written past the %u bytes read", got);

  // The bytes must be those of the accepted chunks, in order: each chunk
  // keeps the first min(announced, wanted) data bytes of its response. Every
  // exchange but a failing last one was accepted.
  size_t accepted = fuzz::ScriptedRoadCalls();
  if (r != 0 && accepted > 0) accepted -= 1;
  const uint32_t limit = run.session.Live() ? run.session.record()->MaxMessageSize : 0;
  uint32_t position = 0;
  for (size_t i = 0; i < accepted && i < run.script.responses.size(); ++i) {
    const base::ByteView response = run.script.responses[i];
    uint32_t announced = 0;
    response.U32At(28, &announced);
    const uint32_t wanted = storage::ReadChunkSize(limit, size - position);
    const uint32_t kept = announced < wanted ? announced : wanted;
    if (kept == 0) break;
    FUZZ_CHECK(position + kept <= got, "ReadBlock: chunk %zu of %u bytes past the %u bytes read", i, kept, got);
    FUZZ_CHECK(std::memcmp(buffer.data() + position, response.data() + 32, kept) == 0,
               "ReadBlock: chunk %zu not copied from its response", i);
    position += kept;
  }
  FUZZ_CHECK(position == got, "ReadBlock: %u bytes read, %u bytes in accepted chunks", got, position);
  return r;
}

uint32_t AddPermissionsGroup(Run& run) {
  NameArgument name(run.shape.c);
  GuardedWord group;
  return CheckWord(group, KIVOLIB_AddPermissionsGroup(run.handle(), run.shape.a, run.shape.b, &name.s, group.get()),
            "AddPermissionsGroup");
}

uint32_t GetPermissionsGroups(Run& run) {
  return CheckList(run, "GetPermissionsGroups", [&](uint32_t* value, uint32_t* count, uint32_t* handles) {
    uint32_t* address = handles;
    const uint32_t r = KIVOLIB_GetPermissionsGroups(run.handle(), run.shape.b, run.shape.c, value, count, &address);
    FUZZ_CHECK(address == handles, "GetPermissionsGroups: the caller's array address changed");
    return r;
  });
}

uint32_t GetPermissionsGroupAttributes(Run& run) {
  return CheckAttributes(run, "GetPermissionsGroupAttributes", &GroupAttributes::GroupName, [&](GroupAttributes** record) {
    return KIVOLIB_GetPermissionsGroupAttributes(run.handle(), run.shape.c & 1u, run.shape.c >> 1, record);
  });
}

uint32_t SetPermissionsGroupName(Run& run) {
  NameArgument name(run.shape.a);
  return KIVOLIB_SetPermissionsGroupName(run.handle(), run.shape.b & 1u, run.shape.c, &name.s);
}

uint32_t SetPermissionsGroupPermissions(Run& run) {
  return KIVOLIB_SetPermissionsGroupPermissions(run.handle(), run.shape.a & 1u, run.shape.b, run.shape.c);
}

uint32_t RemovePermissionsGroup(Run& run) { return KIVOLIB_RemovePermissionsGroup(run.handle(), run.shape.a & 1u, run.shape.b); }

template <typename Call>
uint32_t ChangeMembers(Run& run, const char* what, Call call) {
  const uint32_t count = run.shape.a % kListCapacityLimit;
  GuardedBuffer members(count * 4u);
  const uint32_t r = call(count, reinterpret_cast<const uint32_t*>(members.data()));
  FUZZ_CHECK(members.GuardsIntact() && members.UntouchedFrom(0), "%s: the caller's members changed", what);
  return r;
}

uint32_t AddPermissionsGroupMembers(Run& run) {
  return ChangeMembers(run, "AddPermissionsGroupMembers", [&](uint32_t count, const uint32_t* members) {
    return KIVOLIB_AddPermissionsGroupMembers(run.handle(), run.shape.b & 1u, run.shape.c, count, members);
  });
}

uint32_t RemovePermissionsGroupMembers(Run& run) {
  return ChangeMembers(run, "RemovePermissionsGroupMembers", [&](uint32_t count, const uint32_t* members) {
    return KIVOLIB_RemovePermissionsGroupMembers(run.handle(), run.shape.b & 1u, run.shape.c, count, members);
  });
}

uint32_t GetPermissionsGroupMembers(Run& run) {
  return CheckList(run, "GetPermissionsGroupMembers", [&](uint32_t* value, uint32_t* count, uint32_t* members) {
    return KIVOLIB_GetPermissionsGroupMembers(run.handle(), run.shape.b & 1u, run.shape.b >> 1, run.shape.c, value,
                                              count, members);
  });
}

const char* UrlFor(const Shape& s) {
  return (s.c & fuzz::ops::kLocalUrl) != 0 ? fuzz::ops::kLocalServiceUrl : fuzz::ops::kAsmxServiceUrl;
}

uint32_t GetApiVersion(Run& run) {
  GuardedBuffer memory(sizeof(ApiVersion));
  auto* version = reinterpret_cast<ApiVersion*>(memory.data());
  const char* url = (run.shape.c & fuzz::ops::kNoUrl) != 0 ? nullptr : UrlFor(run.shape);
  const uint32_t r = (run.shape.c & fuzz::ops::kExtendedCall) != 0 && url != nullptr
                         ? KIVOLIB_GetAPIVersionEx(version, u"admin", u"secret", url, nullptr)
                         : KIVOLIB_GetAPIVersion(u"admin", u"secret", url, version);
  FUZZ_CHECK(memory.GuardsIntact(), "GetAPIVersion: canary around the version overwritten");
  if (r != 0) FUZZ_CHECK(memory.UntouchedFrom(0), "GetAPIVersion: version written on failure %u", r);
  return r;
}

uint32_t RegisterApplication(Run& run) {
  Identity& identity = TheIdentity();
  const char* url = UrlFor(run.shape);
  // The hand-made record is what a refresh would find: same fingerprint and
  // target, no user name.
  protocol::ApplicationSession* own = run.session.record();
  std::memcpy(own->ApplicationFingerprint, identity.keys.ApplicationFingerprint, protocol::kSha1Size);

  static const TransportOptions kerberos = {nullptr, nullptr, 1};  // neither user name nor password
  const size_t before = fuzz::SessionCount();
  ApplicationHandle handle = reinterpret_cast<ApplicationHandle>(&identity);  // any marker
  const ApplicationHandle marker = handle;
  const uint32_t r = KIVOLIB_RegisterApplicationEx(&handle, nullptr, nullptr, url, identity.host, &identity.ids[0],
                                                   &identity.ids[1], &identity.ids[2], &kerberos);
  const size_t after = fuzz::SessionCount();
  FUZZ_CHECK(run.session.Live(), "RegisterApplication: the existing session went");
  if (r != 0) {
    FUZZ_CHECK(after == before, "RegisterApplication: failed with %u and changed the list (%zu to %zu)", r, before,
               after);
    FUZZ_CHECK(handle == marker || handle == nullptr, "RegisterApplication: handle written on failure %u", r);
    return r;
  }
  FUZZ_CHECK(protocol::IsValidSession(handle), "RegisterApplication: the handle is not a live session");
  const bool refreshed = handle == run.session.handle();
  FUZZ_CHECK(after == before + (refreshed ? 0 : 1), "RegisterApplication: %zu sessions before, %zu after", before,
             after);
  const protocol::ApplicationSession* record = protocol::FromHandle(handle);
  FUZZ_CHECK(record->MaxMessageSize <= protocol::kMaxMessageSize, "RegisterApplication: MaxMessageSize %u",
             record->MaxMessageSize);
  return r;
}

struct OperationEntry {
  const char* name;
  uint32_t (*run)(Run&);
};

const OperationEntry kOperations[] = {
    {"GetRegisteredApplications", GetRegisteredApplications},
    {"GetApplicationAttributes", GetApplicationAttributes},
    {"RemoveApplication", RemoveApplication},
    {"UnregisterApplication", UnregisterApplication},
    {"GetBytesAvailable", GetBytesAvailable},
    {"GetTimeoutValues", GetTimeoutValues},
    {"GetCurrentApplicationHandle", GetCurrentApplicationHandle},
    {"AllocateBlock", AllocateBlock},
    {"GetAllocatedBlocks", GetAllocatedBlocks},
    {"GetBlockAttributes", GetBlockAttributes},
    {"SetBlockName", SetBlockName},
    {"SetBlockVisibility", SetBlockVisibility},
    {"GetBlockWriteEraseLimit", GetBlockWriteEraseLimit},
    {"DeallocateBlock", DeallocateBlock},
    {"WriteBlock", WriteBlock},
    {"ReadBlock", ReadBlock},
    {"LockBlock", LockBlock},
    {"UnlockBlock", UnlockBlock},
    {"AddPermissionsGroup", AddPermissionsGroup},
    {"GetPermissionsGroups", GetPermissionsGroups},
    {"GetPermissionsGroupAttributes", GetPermissionsGroupAttributes},
    {"SetPermissionsGroupName", SetPermissionsGroupName},
    {"SetPermissionsGroupPermissions", SetPermissionsGroupPermissions},
    {"RemovePermissionsGroup", RemovePermissionsGroup},
    {"AddPermissionsGroupMembers", AddPermissionsGroupMembers},
    {"GetPermissionsGroupMembers", GetPermissionsGroupMembers},
    {"RemovePermissionsGroupMembers", RemovePermissionsGroupMembers},
    {"GetAPIVersion", GetApiVersion},
    {"RegisterApplication", RegisterApplication},
};
static_assert(sizeof kOperations / sizeof kOperations[0] == fuzz::ops::kOperationCount,
              "operations_input.h names every operation");

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartLibrary();
  TheIdentity();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const uint8_t flags = in.U8();
  const OperationEntry& operation = kOperations[in.U8() % fuzz::ops::kOperationCount];
  Shape shape;
  shape.a = in.U16();
  shape.b = in.U16();
  shape.c = in.U16();
  shape.maxMessageSize = in.U16();
  const uint32_t limit = shape.maxMessageSize > protocol::kMaxMessageSize ? protocol::kMaxMessageSize
                                                                          : shape.maxMessageSize;

  fuzz::RoadScript script;
  base::ByteView record;
  while (in.Record(&record)) script.responses.push_back(record);
  script.flags = flags;

  fuzz::HandMadeSession session(limit, UrlFor(shape));
  script.requestKey = session.keys().RequestKey;
  script.responseKey = session.keys().ResponseKey;
  script.registrationRequestKey = TheIdentity().keys.InitialKeys.RequestKey;
  script.registrationResponseKey = TheIdentity().keys.InitialKeys.ResponseKey;
  script.applicationId = fuzz::HandMadeSession::kApplicationId;
  fuzz::InstallScriptedRoad(&script);

  Run run{session, script, shape};
  const uint32_t result = operation.run(run);
  FUZZ_TRACE("%s: result %u after %zu of %zu responses", operation.name, result, fuzz::ScriptedRoadCalls(),
             script.responses.size());

  fuzz::InstallScriptedRoad(nullptr);
  return 0;
}
