// Every authenticated and unauthenticated command: its success and its main
// refusals, as one table run against a small world of two applications.
#include "device/statuses.h"
#include "device_client.h"

namespace kivo::testing {
namespace {

namespace status = device::status;

device::DeviceConfig SmallDevice() {
  device::DeviceConfig c;
  c.capacityBytes = 4096;
  c.maxBlockSize = 4096;
  return c;
}

// Application A owns a private, a readable and a writable block of 100 bytes,
// a group of scope 0 and one of scope 1; application B owns nothing.
struct World {
  explicit World(const device::DeviceConfig& config = SmallDevice())
      : device(OpenDevice(config)), a(*device), b(*device, OtherIdentity(u"B")) {
    EXPECT_EQ(a.Register(), 0u);
    EXPECT_EQ(b.Register(), 0u);
    privateBlock = a.Allocate(100, 0, u"private");
    readableBlock = a.Allocate(100, 1, u"readable");
    writableBlock = a.Allocate(100, 2, u"writable");
    appGroup = a.Call(cmd::kAddPermissionsGroup, Params().U32(0).U32(0x11).Name(u"mine")).Word(28);
    deviceGroup = a.Call(cmd::kAddPermissionsGroup, Params().U32(1).U32(0x22).Name(u"shared")).Word(28);
  }
  std::unique_ptr<device::Device> device;
  DeviceClient a, b;
  uint32_t privateBlock = 0, readableBlock = 0, writableBlock = 0, appGroup = 0, deviceGroup = 0;
};

struct Case {
  const char* what;
  char caller;  // 'A' or 'B'
  protocol::CommandIndex index;
  std::function<Params(const World&)> params;
  ResultCode expected;
};

TEST(DeviceCommands, SuccessesAndRefusals) {
  const std::string name33(33, 'n');
  const std::string name17(17, 'g');
  const Case cases[] = {
      {"list applications", 'A', cmd::kGetRegisteredApplications, [](const World&) { return Params().U32(0); }, 0},
      {"describe another application", 'B', cmd::kGetApplicationAttributes,
       [](const World& w) { return Params().U32(w.a.id()); }, 0},
      {"describe an unknown application", 'B', cmd::kGetApplicationAttributes,
       [](const World&) { return Params().U32(999); }, status::kUnknownApplication},
      {"bytes available", 'A', cmd::kGetBytesAvailable, [](const World&) { return Params(); }, 0},
      {"timeout values", 'A', cmd::kGetTimeoutValues, [](const World&) { return Params(); }, 0},
      {"api version", 'A', cmd::kGetApiVersion, [](const World&) { return Params(); }, 0},

      {"allocate", 'B', cmd::kAllocateBlock, [](const World&) { return Params().U32(10).U32(0).Name(u"x"); }, 0},
      {"allocate empty name", 'B', cmd::kAllocateBlock, [](const World&) { return Params().U32(10).U32(0).Name(u""); },
       0},
      {"allocate size 0", 'B', cmd::kAllocateBlock, [](const World&) { return Params().U32(0).U32(0).Name(u"x"); },
       status::kInvalidBlockSize},
      {"allocate above the largest block", 'B', cmd::kAllocateBlock,
       [](const World&) { return Params().U32(4097).U32(0).Name(u"x"); }, status::kInvalidBlockSize},
      {"allocate beyond capacity", 'B', cmd::kAllocateBlock,
       [](const World&) { return Params().U32(4000).U32(0).Name(u"x"); }, status::kInsufficientSpace},
      {"allocate visibility 3", 'B', cmd::kAllocateBlock, [](const World&) { return Params().U32(1).U32(3).Name(u"x"); },
       status::kInvalidVisibility},
      {"allocate 33-byte name", 'B', cmd::kAllocateBlock,
       [&](const World&) { return Params().U32(1).U32(0).RawName(name33); }, status::kInvalidName},
      {"allocate malformed name", 'B', cmd::kAllocateBlock,
       [](const World&) { return Params().U32(1).U32(0).RawName("\xE0\x80\x80"); }, status::kInvalidName},

      {"list own blocks", 'A', cmd::kGetAllocatedBlocks, [](const World&) { return Params().U32(0).U32(0); }, 0},
      {"list with selector 2", 'A', cmd::kGetAllocatedBlocks, [](const World&) { return Params().U32(2).U32(0); },
       status::kInvalidSelector},
      {"describe a readable block of another", 'B', cmd::kGetBlockAttributes,
       [](const World& w) { return Params().U32(w.readableBlock); }, 0},
      {"describe a private block of another", 'B', cmd::kGetBlockAttributes,
       [](const World& w) { return Params().U32(w.privateBlock); }, status::kUnknownBlock},
      {"describe an unknown block", 'A', cmd::kGetBlockAttributes, [](const World&) { return Params().U32(77); },
       status::kUnknownBlock},

      {"free own block", 'A', cmd::kDeallocateBlock, [](const World& w) { return Params().U32(w.privateBlock); }, 0},
      {"free another's writable block", 'B', cmd::kDeallocateBlock,
       [](const World& w) { return Params().U32(w.writableBlock); }, status::kAccessDenied},
      {"rename own block", 'A', cmd::kSetBlockName, [](const World& w) { return Params().U32(w.privateBlock).Name(u"n"); },
       0},
      {"rename to 33 bytes", 'A', cmd::kSetBlockName,
       [&](const World& w) { return Params().U32(w.privateBlock).RawName(name33); }, status::kInvalidName},
      {"rename another's block", 'B', cmd::kSetBlockName,
       [](const World& w) { return Params().U32(w.writableBlock).Name(u"n"); }, status::kAccessDenied},
      {"set visibility", 'A', cmd::kSetBlockVisibility, [](const World& w) { return Params().U32(w.privateBlock).U32(1); },
       0},
      {"set visibility 9", 'A', cmd::kSetBlockVisibility,
       [](const World& w) { return Params().U32(w.privateBlock).U32(9); }, status::kInvalidVisibility},
      {"set visibility of another's block", 'B', cmd::kSetBlockVisibility,
       [](const World& w) { return Params().U32(w.readableBlock).U32(0); }, status::kAccessDenied},
      {"write/erase limit", 'B', cmd::kGetBlockWriteEraseLimit,
       [](const World& w) { return Params().U32(w.readableBlock); }, 0},
      {"write/erase limit of a hidden block", 'B', cmd::kGetBlockWriteEraseLimit,
       [](const World& w) { return Params().U32(w.privateBlock); }, status::kUnknownBlock},

      {"write own block", 'A', cmd::kWriteBlock,
       [](const World& w) { return Params().U32(w.privateBlock).U32(96).U32(4).Bytes({1, 2, 3, 4}); }, 0},
      {"write past the end", 'A', cmd::kWriteBlock,
       [](const World& w) { return Params().U32(w.privateBlock).U32(97).U32(4).Bytes({1, 2, 3, 4}); },
       status::kOutOfRange},
      {"write another's writable block", 'B', cmd::kWriteBlock,
       [](const World& w) { return Params().U32(w.writableBlock).U32(0).U32(1).Bytes({9}); }, 0},
      {"write another's readable block", 'B', cmd::kWriteBlock,
       [](const World& w) { return Params().U32(w.readableBlock).U32(0).U32(1).Bytes({9}); }, status::kAccessDenied},
      {"write with a length that disagrees with the data", 'A', cmd::kWriteBlock,
       [](const World& w) { return Params().U32(w.privateBlock).U32(0).U32(5).Bytes({1, 2, 3, 4}); },
       status::kMalformedRequest},
      {"read another's readable block", 'B', cmd::kReadBlock,
       [](const World& w) { return Params().U32(w.readableBlock).U32(0).U32(100); }, 0},
      {"read another's private block", 'B', cmd::kReadBlock,
       [](const World& w) { return Params().U32(w.privateBlock).U32(0).U32(100); }, status::kUnknownBlock},
      {"lock a readable block of another", 'B', cmd::kLockBlock,
       [](const World& w) { return Params().U32(w.readableBlock); }, 0},
      {"unlock a block nobody locked", 'A', cmd::kUnlockBlock,
       [](const World& w) { return Params().U32(w.readableBlock); }, status::kNotLocked},

      {"add group", 'B', cmd::kAddPermissionsGroup, [](const World&) { return Params().U32(0).U32(5).Name(u"g"); }, 0},
      {"add group in scope 2", 'B', cmd::kAddPermissionsGroup,
       [](const World&) { return Params().U32(2).U32(5).Name(u"g"); }, status::kInvalidScope},
      {"add group with a 17-byte name", 'B', cmd::kAddPermissionsGroup,
       [&](const World&) { return Params().U32(0).U32(5).RawName(name17); }, status::kInvalidName},
      {"list device groups", 'B', cmd::kGetPermissionsGroups, [](const World&) { return Params().U32(1).U32(0); }, 0},
      {"list groups of scope 7", 'B', cmd::kGetPermissionsGroups, [](const World&) { return Params().U32(7).U32(0); },
       status::kInvalidScope},
      {"describe a device group of another", 'B', cmd::kGetPermissionsGroupAttributes,
       [](const World& w) { return Params().U32(1).U32(w.deviceGroup); }, 0},
      {"describe an application group of another", 'B', cmd::kGetPermissionsGroupAttributes,
       [](const World& w) { return Params().U32(0).U32(w.appGroup); }, status::kUnknownGroup},
      {"describe a group under the wrong scope", 'A', cmd::kGetPermissionsGroupAttributes,
       [](const World& w) { return Params().U32(1).U32(w.appGroup); }, status::kUnknownGroup},
      {"rename own group", 'A', cmd::kSetPermissionsGroupName,
       [](const World& w) { return Params().U32(0).U32(w.appGroup).Name(u"renamed"); }, 0},
      {"rename another's device group", 'B', cmd::kSetPermissionsGroupName,
       [](const World& w) { return Params().U32(1).U32(w.deviceGroup).Name(u"x"); }, status::kAccessDenied},
      {"set permissions", 'A', cmd::kSetPermissionsGroupPermissions,
       [](const World& w) { return Params().U32(1).U32(w.deviceGroup).U32(0xFFFFFFFF); }, 0},
      {"set permissions of another's group", 'B', cmd::kSetPermissionsGroupPermissions,
       [](const World& w) { return Params().U32(1).U32(w.deviceGroup).U32(0); }, status::kAccessDenied},
      {"remove own group", 'A', cmd::kRemovePermissionsGroup,
       [](const World& w) { return Params().U32(0).U32(w.appGroup); }, 0},
      {"remove another's group", 'B', cmd::kRemovePermissionsGroup,
       [](const World& w) { return Params().U32(1).U32(w.deviceGroup); }, status::kAccessDenied},
      {"add members", 'A', cmd::kAddPermissionsGroupMembers,
       [](const World& w) { return Params().U32(0).U32(w.appGroup).U32(2).U32(7).U32(8); }, 0},
      {"add no members", 'A', cmd::kAddPermissionsGroupMembers,
       [](const World& w) { return Params().U32(0).U32(w.appGroup).U32(0); }, 0},
      {"add members to another's group", 'B', cmd::kAddPermissionsGroupMembers,
       [](const World& w) { return Params().U32(1).U32(w.deviceGroup).U32(1).U32(7); }, status::kAccessDenied},
      {"add members with a count larger than the entries", 'A', cmd::kAddPermissionsGroupMembers,
       [](const World& w) { return Params().U32(0).U32(w.appGroup).U32(3).U32(7).U32(8); }, status::kMalformedRequest},
      {"list members of another's device group", 'B', cmd::kGetPermissionsGroupMembers,
       [](const World& w) { return Params().U32(1).U32(w.deviceGroup).U32(0); }, 0},
      {"list members of an unknown group", 'B', cmd::kGetPermissionsGroupMembers,
       [](const World&) { return Params().U32(1).U32(555).U32(0); }, status::kUnknownGroup},
      {"remove absent members", 'A', cmd::kRemovePermissionsGroupMembers,
       [](const World& w) { return Params().U32(1).U32(w.deviceGroup).U32(1).U32(42); }, 0},
      {"remove members of another's group", 'B', cmd::kRemovePermissionsGroupMembers,
       [](const World& w) { return Params().U32(1).U32(w.deviceGroup).U32(1).U32(42); }, status::kAccessDenied},

      {"unregister with parameters", 'A', cmd::kUnregisterApplication, [](const World&) { return Params().U32(1); },
       status::kMalformedRequest},
      {"unregister", 'A', cmd::kUnregisterApplication, [](const World&) { return Params(); }, 0},
      {"remove application", 'B', cmd::kRemoveApplication, [](const World&) { return Params(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    DeviceClient& caller = c.caller == 'A' ? w.a : w.b;
    Reply r = caller.Call(c.index, c.params(w));
    EXPECT_EQ(r.result, c.expected);
  }
}

TEST(DeviceCommands, UnauthenticatedAnswersCarryTheConfiguredValues) {
  device::DeviceConfig config;
  config.timeoutValue1 = 1234;
  config.timeoutValue2 = 56;
  config.apiMajor = 1;
  config.apiMinor = 5;
  auto d = OpenDevice(config);
  DeviceClient client(*d);
  ASSERT_EQ(client.Register(), 0u);
  Reply t = client.Call(cmd::kGetTimeoutValues);
  ASSERT_EQ(t.result, 0u);
  EXPECT_EQ(t.Word(24), 1234u);
  EXPECT_EQ(t.Word(28), 56u);
  Reply v = client.Call(cmd::kGetApiVersion);
  ASSERT_EQ(v.result, 0u);
  EXPECT_EQ(v.response[12], 1);
  EXPECT_EQ(v.response[13], 5);
}

TEST(DeviceCommands, ListsPageWithStartIndexAndReportTheTotal) {
  World w;
  // Three own blocks; A sees them all, B sees the two that are not private.
  Reply own = w.a.Call(cmd::kGetAllocatedBlocks, Params().U32(0).U32(1));
  EXPECT_EQ(own.Word(28), 3u);
  EXPECT_EQ(DeviceClient::Entries(own), (std::vector<uint32_t>{w.readableBlock, w.writableBlock}));
  Reply visible = w.b.Call(cmd::kGetAllocatedBlocks, Params().U32(1).U32(0));
  EXPECT_EQ(visible.Word(28), 2u);
  EXPECT_EQ(DeviceClient::Entries(visible), (std::vector<uint32_t>{w.readableBlock, w.writableBlock}));
  EXPECT_EQ(w.b.Call(cmd::kGetAllocatedBlocks, Params().U32(0).U32(0)).Word(28), 0u);
  Reply past = w.a.Call(cmd::kGetAllocatedBlocks, Params().U32(0).U32(10));
  EXPECT_EQ(past.result, 0u);
  EXPECT_EQ(past.Word(32), 0u);

  Reply apps = w.b.Call(cmd::kGetRegisteredApplications, Params().U32(1));
  EXPECT_EQ(apps.Word(28), 2u);
  EXPECT_EQ(DeviceClient::Entries(apps), std::vector<uint32_t>{w.b.id()});

  // Members: two full pages of 1028 entries and the total.
  for (uint32_t page = 0; page < 2; ++page) {
    Params p;
    p.U32(0).U32(w.appGroup).U32(1028);
    for (uint32_t i = 0; i < 1028; ++i) p.U32(page * 1028 + i);
    Reply added = w.a.Call(cmd::kAddPermissionsGroupMembers, p);
    ASSERT_EQ(added.result, 0u);
    EXPECT_EQ(added.request.size(), 4160u);
  }
  Reply first = w.a.Call(cmd::kGetPermissionsGroupMembers, Params().U32(0).U32(w.appGroup).U32(0));
  EXPECT_EQ(first.Word(28), 2056u);
  EXPECT_EQ(first.Word(32), 1028u);
  EXPECT_EQ(first.response.size(), 4160u);
  Reply tail = w.a.Call(cmd::kGetPermissionsGroupMembers, Params().U32(0).U32(w.appGroup).U32(2050));
  EXPECT_EQ(DeviceClient::Entries(tail), (std::vector<uint32_t>{2050, 2051, 2052, 2053, 2054, 2055}));
}

TEST(DeviceCommands, BlockAttributesAndFreeSpace) {
  World w;
  const uint32_t before = w.b.Call(cmd::kGetBytesAvailable).Word(28);
  EXPECT_EQ(before, 4096u - 300u);
  ASSERT_EQ(w.a.Call(cmd::kLockBlock, Params().U32(w.writableBlock)).result, 0u);

  Reply mine = w.a.Call(cmd::kGetBlockAttributes, Params().U32(w.writableBlock));
  ASSERT_EQ(mine.result, 0u);
  EXPECT_EQ(mine.Word(28), 100u);
  EXPECT_EQ(mine.Word(32), 2u | 0x100u | 0x200u | 0x400u);
  EXPECT_EQ(std::string(mine.response.begin() + 38, mine.response.end() - 12), "writable");
  Reply theirs = w.b.Call(cmd::kGetBlockAttributes, Params().U32(w.writableBlock));
  EXPECT_EQ(theirs.Word(32), 2u | 0x100u);

  ASSERT_EQ(w.a.Call(cmd::kSetBlockName, Params().U32(w.readableBlock).Name(u"\u00fcber")).result, 0u);
  Reply renamed = w.b.Call(cmd::kGetBlockAttributes, Params().U32(w.readableBlock));
  EXPECT_EQ(std::string(renamed.response.begin() + 38, renamed.response.end() - 12), "\xC3\xBC" "ber");

  ASSERT_EQ(w.a.Call(cmd::kDeallocateBlock, Params().U32(w.privateBlock)).result, 0u);
  EXPECT_EQ(w.b.Call(cmd::kGetBytesAvailable).Word(28), before + 100u);
  // Handles are not issued again.
  EXPECT_GT(w.a.Allocate(1), w.writableBlock);
}

TEST(DeviceCommands, BlockCountAndGroupLimits) {
  device::DeviceConfig config = SmallDevice();
  config.maxBlocks = 4;
  config.maxGroups = 3;
  config.maxMembersPerGroup = 3;
  World w(config);
  EXPECT_NE(w.b.Allocate(1), 0u);
  EXPECT_EQ(w.b.Call(cmd::kAllocateBlock, Params().U32(1).U32(0).Name(u"x")).result, status::kTooManyBlocks);
  EXPECT_EQ(w.b.Call(cmd::kAddPermissionsGroup, Params().U32(0).U32(0).Name(u"x")).result, 0u);
  EXPECT_EQ(w.b.Call(cmd::kAddPermissionsGroup, Params().U32(0).U32(0).Name(u"y")).result, status::kTooManyGroups);

  auto members = [&](std::vector<uint32_t> m) {
    Params p;
    p.U32(0).U32(w.appGroup).U32(static_cast<uint32_t>(m.size()));
    for (uint32_t v : m) p.U32(v);
    return w.a.Call(cmd::kAddPermissionsGroupMembers, p).result;
  };
  // Duplicates, within a request and with earlier members, count once.
  EXPECT_EQ(members({5, 6, 5}), 0u);
  EXPECT_EQ(members({6, 7}), 0u);
  Reply listed = w.a.Call(cmd::kGetPermissionsGroupMembers, Params().U32(0).U32(w.appGroup).U32(0));
  EXPECT_EQ(DeviceClient::Entries(listed), (std::vector<uint32_t>{5, 6, 7}));
  // All or nothing at the limit.
  EXPECT_EQ(members({7, 8}), status::kTooManyMembers);
  EXPECT_EQ(w.a.Call(cmd::kGetPermissionsGroupMembers, Params().U32(0).U32(w.appGroup).U32(0)).Word(28), 3u);
  Params remove;
  remove.U32(0).U32(w.appGroup).U32(2).U32(6).U32(99);
  EXPECT_EQ(w.a.Call(cmd::kRemovePermissionsGroupMembers, remove).result, 0u);
  listed = w.a.Call(cmd::kGetPermissionsGroupMembers, Params().U32(0).U32(w.appGroup).U32(0));
  EXPECT_EQ(DeviceClient::Entries(listed), (std::vector<uint32_t>{5, 7}));
}

TEST(DeviceCommands, GroupAttributesFollowChanges) {
  World w;
  auto describe = [&](DeviceClient& c, uint32_t scope, uint32_t group) {
    return c.Call(cmd::kGetPermissionsGroupAttributes, Params().U32(scope).U32(group));
  };
  Reply shared = describe(w.b, 1, w.deviceGroup);
  ASSERT_EQ(shared.result, 0u);
  EXPECT_EQ(shared.Word(28), 0x22u);
  EXPECT_EQ(std::string(shared.response.begin() + 34, shared.response.end() - 12), "shared");
  ASSERT_EQ(w.a.Call(cmd::kSetPermissionsGroupPermissions, Params().U32(1).U32(w.deviceGroup).U32(0xABCD)).result, 0u);
  ASSERT_EQ(w.a.Call(cmd::kSetPermissionsGroupName, Params().U32(1).U32(w.deviceGroup).Name(u"sixteen-bytes-ok")).result,
            0u);
  shared = describe(w.b, 1, w.deviceGroup);
  EXPECT_EQ(shared.Word(28), 0xABCDu);
  EXPECT_EQ(shared.response.size(), 40u + 4 + 2 + 16);
  EXPECT_EQ(DeviceClient::Entries(w.b.Call(cmd::kGetPermissionsGroups, Params().U32(1).U32(0))),
            std::vector<uint32_t>{w.deviceGroup});
  EXPECT_EQ(w.b.Call(cmd::kGetPermissionsGroups, Params().U32(0).U32(0)).Word(28), 0u);
  ASSERT_EQ(w.a.Call(cmd::kRemovePermissionsGroup, Params().U32(1).U32(w.deviceGroup)).result, 0u);
  EXPECT_EQ(describe(w.b, 1, w.deviceGroup).result, status::kUnknownGroup);
}

}  // namespace
}  // namespace kivo::testing
