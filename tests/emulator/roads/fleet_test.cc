// Many devices in one process: the --fault and address-counting parsers,
// and a fleet started in process, whose devices are independent (state,
// faults, state files) and whose refusals name what is wrong.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "emulator/device/device_client.h"
#include "fleet.h"
#include "temp_dir.h"

namespace kivo::test {
namespace {

using device::FaultKind;
using emulator::FleetFault;

TEST(FleetFaultParser, ReadsEverySelectorKindValueAndCount) {
  const uint32_t all = FleetFault::kAllDevices;
  const uint32_t unlimited = emulator::kUnlimitedFaultCount;
  struct Case {
    const char* text;
    uint32_t first, last;
    FaultKind kind;
    uint32_t value, count;
  } cases[] = {
      {"3:drop", 3, 3, FaultKind::kDropConnection, 0, unlimited},
      {"2-5:http-status=503", 2, 5, FaultKind::kHttpStatus, 503, unlimited},
      {"*:delay=250x2", 1, all, FaultKind::kDelay, 250, 2},
      {"1:soap-fault", 1, 1, FaultKind::kSoapFault, 0, unlimited},
      {"7:status=134x1", 7, 7, FaultKind::kStatus, 134, 1},
      {"4-4:soap-status=5", 4, 4, FaultKind::kSoapStatus, 5, unlimited},
      {"9:broken-digest", 9, 9, FaultKind::kBrokenDigest, 0, unlimited},
      {"1:wrong-sequencex3", 1, 1, FaultKind::kWrongSequence, 0, 3},
      {"1:wrong-size=4", 1, 1, FaultKind::kWrongSize, 4, unlimited},
      {"1:short-read=16", 1, 1, FaultKind::kShortRead, 16, unlimited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FleetFault f;
    std::string error;
    ASSERT_TRUE(emulator::ParseFleetFault(c.text, &f, &error)) << error;
    EXPECT_EQ(f.first, c.first);
    EXPECT_EQ(f.last, c.last);
    EXPECT_EQ(f.fault.kind, c.kind);
    EXPECT_EQ(f.fault.value, c.value);
    EXPECT_EQ(f.fault.count, c.count);
    EXPECT_EQ(f.fault.commandIndex, device::kAnyCommand);
  }
}

TEST(FleetFaultParser, RefusesMalformedFaultsSayingWhy) {
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"drop", "SEL:KIND"},          {"0:drop", "selector"},          {"5-2:drop", "selector"},
      {"-3:drop", "selector"},        {"a:drop", "selector"},          {"1-:drop", "selector"},
      {"1:explode", "unknown fault"}, {"1:drop=3", "takes no value"},  {"1:delay", "needs =VALUE"},
      {"1:delay=", "bad value"},      {"1:delay=-5", "bad value"},     {"1:delay=99999999999", "bad value"},
      {"1:dropx0", "count"},          {"1:dropx", "count"},            {"1:delay=5x2x", "count"},
      {"1:http-status=5OO", "bad value"}, {"", "SEL:KIND"}, {"1:exit", "unknown fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FleetFault f;
    std::string error;
    EXPECT_FALSE(emulator::ParseFleetFault(c.text, &f, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST(FleetAddresses, CountUpPassingOverZeroAndBroadcastHostBytes) {
  struct Case {
    const char* first;
    size_t count;
    std::vector<std::string> want;  // first and last, or empty when refused
  } cases[] = {
      {"127.0.1.1", 3, {"127.0.1.1", "127.0.1.3"}},
      {"127.0.1.253", 3, {"127.0.1.253", "127.0.2.1"}},  // .254, then over .255 and .0
      {"127.0.1.1", 1000, {"127.0.1.1", "127.0.4.238"}},
      {"127.0.255.254", 2, {"127.0.255.254", "127.1.0.1"}},
      {"10.0.0.1", 1, {"10.0.0.1", "10.0.0.1"}},
      {"127.255.255.253", 2, {"127.255.255.253", "127.255.255.254"}},
      {"127.255.255.254", 2, {}},  // would leave 127.0.0.0/8
      {"255.255.255.254", 2, {}},  // would wrap around
      {"127.0.1.0", 1, {}},
      {"127.0.1.255", 1, {}},
      {"::1", 1, {}},
      {"localhost", 1, {}},
      {"127.0.1", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " x" + std::to_string(c.count));
    std::vector<std::string> out;
    std::string error;
    const bool ok = emulator::CountAddresses(c.first, c.count, &out, &error);
    ASSERT_EQ(ok, !c.want.empty()) << error;
    if (!ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    ASSERT_EQ(out.size(), c.count);
    EXPECT_EQ(out.front(), c.want[0]);
    EXPECT_EQ(out.back(), c.want[1]);
    for (const std::string& a : out) {
      const std::string last = a.substr(a.rfind('.') + 1);
      EXPECT_TRUE(last != "0" && last != "255") << a;
    }
  }
}

TEST(FleetAddresses, ListenListTakesAddressesAndNamesABadLineByNumber) {
  TempDir dir;
  std::vector<std::string> out;
  std::string error;
  ASSERT_TRUE(emulator::ReadListenList(dir.Write("good", "# lab\n127.0.5.1\n\n  127.0.5.9 \r\n::1\n"), &out, &error))
      << error;
  EXPECT_EQ(out, (std::vector<std::string>{"127.0.5.1", "127.0.5.9", "::1"}));
  // A name from a file never reaches the message: it could hold anything.
  EXPECT_FALSE(emulator::ReadListenList(dir.Write("bad", "127.0.5.1\n\x1b]0;evil\x07\n"), &out, &error));
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  EXPECT_EQ(error.find("evil"), std::string::npos) << error;
  EXPECT_FALSE(emulator::ReadListenList(dir.Write("empty", "# nothing\n"), &out, &error));
  EXPECT_FALSE(emulator::ReadListenList(dir.File("missing"), &out, &error));
}

emulator::FleetOptions Options(size_t devices) {
  emulator::FleetOptions o;
  o.devices = devices;
  o.base.password = "fleet-pass";
  o.base.listenAddress = "127.0.1.1";
  return o;
}

TEST(Fleet, DevicesAreIndependentAndFaultsHitOnlyTheirDevices) {
  TempDir dir;
  emulator::FleetOptions o = Options(4);
  o.stateDir = dir.File("state");  // made 0700
  std::string error;
  FleetFault fault;
  ASSERT_TRUE(emulator::ParseFleetFault("2-3:http-status=503", &fault, &error));
  o.faults.push_back(fault);
  auto fleet = emulator::Fleet::Start(o, &error);
  ASSERT_TRUE(fleet) << error;
  ASSERT_EQ(fleet->size(), 4u);

  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(fleet->at(i).HttpUrl().find("http://127.0.1." + std::to_string(i + 1) + ":"), 0u)
        << fleet->at(i).HttpUrl();
    EXPECT_EQ(fleet->at(i).device().Config().stateFile, dir.File("state/" + emulator::StateFileName(i + 1)));
    EXPECT_EQ(fleet->at(i).device().Faults().Empty(), i == 0 || i == 3) << i;
  }
  struct stat st{};
  ASSERT_EQ(::stat(o.stateDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A block on one device is not on another.
  testing::DeviceClient first(fleet->at(0).device());
  ASSERT_EQ(first.Register(), 0u);
  const uint32_t block = first.Allocate(64, 0, u"only-here");
  ASSERT_NE(block, 0u);
  testing::DeviceClient fourth(fleet->at(3).device());
  ASSERT_EQ(fourth.Register(), 0u);
  std::vector<uint8_t> data;
  EXPECT_EQ(first.Read(block, 0, 4, &data), 0u);
  EXPECT_NE(fourth.Read(block, 0, 4, &data), 0u);

  // Every state file is held: a second fleet on the same directory is
  // refused and names the device.
  auto second = emulator::Fleet::Start(o, &error);
  EXPECT_FALSE(second);
  EXPECT_EQ(error.find("device 1: "), 0u) << error;

  // The ready file's lines keep device 1's keys and list every device.
  const std::string ready = fleet->ReadyContent(42);
  EXPECT_EQ(ready.find("HTTP_URL=" + fleet->at(0).HttpUrl() + "\n"), 0u) << ready;
  EXPECT_NE(ready.find("DEVICES=4\n"), std::string::npos);
  EXPECT_NE(ready.find("DEVICE_4_HTTP_URL=" + fleet->at(3).HttpUrl() + "\n"), std::string::npos);
  EXPECT_EQ(fleet->UrlList(), fleet->at(0).HttpUrl() + "\n" + fleet->at(1).HttpUrl() + "\n" +
                                  fleet->at(2).HttpUrl() + "\n" + fleet->at(3).HttpUrl() + "\n");
  const std::string summary = fleet->Summary();
  EXPECT_NE(summary.find("serving 4 devices: " + fleet->at(0).HttpUrl() + " ... " + fleet->at(3).HttpUrl()),
            std::string::npos)
      << summary;

  fleet->Reset();  // empties the state, keeps the faults
  EXPECT_NE(first.Read(block, 0, 4, &data), 0u);
  EXPECT_FALSE(fleet->at(1).device().Faults().Empty());
}

TEST(Fleet, PortPerDeviceCountsPortsFromTheFirst) {
  emulator::FleetOptions o = Options(3);
  o.portPerDevice = true;
  o.base.listenAddress = "127.0.0.1";
  std::string error;
  // A free block of three ports: where one fleet of port 0 got its first.
  uint16_t base = 0;
  for (int attempt = 0; attempt < 20 && base == 0; ++attempt) {
    emulator::FleetOptions probe = Options(1);
    probe.base.listenAddress = "127.0.0.1";
    auto one = emulator::Fleet::Start(probe, &error);
    ASSERT_TRUE(one) << error;
    const uint16_t port = one->at(0).HttpPort();
    one.reset();
    if (port > 65000) continue;
    o.base.httpPort = port;
    auto fleet = emulator::Fleet::Start(o, &error);
    if (!fleet) continue;  // a neighbour port was taken meanwhile
    base = port;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(fleet->at(i).HttpPort(), base + i);
    EXPECT_EQ(fleet->at(2).HttpUrl().find("http://127.0.0.1:"), 0u);
  }
  EXPECT_NE(base, 0) << error;
}

TEST(Fleet, RefusesWhatCannotWork) {
  struct Case {
    const char* name;
    std::function<void(emulator::FleetOptions*)> set;
    const char* says;
  } cases[] = {
      {"wildcard with counted addresses", [](emulator::FleetOptions* o) { o->base.listenAddress = "0.0.0.0"; },
       "wildcard"},
      {"listen list of the wrong length", [](emulator::FleetOptions* o) { o->listenList = {"127.0.1.1"}; },
       "names 1 addresses for 2"},
      {"overlapping port ranges",
       [](emulator::FleetOptions* o) {
         o->portPerDevice = true;
         o->base.enableHttps = true;
         o->base.httpPort = 30000;
         o->base.httpsPort = 30001;
       },
       "overlap"},
      {"ports past 65535",
       [](emulator::FleetOptions* o) {
         o->portPerDevice = true;
         o->base.httpPort = 65535;
       },
       "too many devices"},
      {"a fault past the last device",
       [](emulator::FleetOptions* o) {
         FleetFault f;
         f.first = f.last = 3;
         o->faults.push_back(f);
       },
       "device 3 of 2"},
      {"one address listed twice, port 0",
       [](emulator::FleetOptions* o) {
         // Port 0 gives each its own port: the same address then works.
         o->listenList = {"127.0.1.1", "127.0.1.1"};
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator::FleetOptions o = Options(2);
    c.set(&o);
    std::string error;
    auto fleet = emulator::Fleet::Start(o, &error);
    if (c.says == nullptr) {
      EXPECT_TRUE(fleet) << error;
      continue;
    }
    EXPECT_FALSE(fleet);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace kivo::test
