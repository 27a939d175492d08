// kivo_bench: what the library costs on top of the least a client must do,
// measured in one run against the in-process emulator on loopback, and
// printed as tables of figures with ratios against two baselines, the
// raw-socket floor and libcurl:
//
//   - per-operation latency (median, p99 over all rounds) and client CPU
//     (of the calling thread) over HTTP Digest, HTTPS Digest (the test CA)
//     and the local channel;
//   - 1 MiB write and read in 4 KiB chunks;
//   - throughput of 1, 2, 4, 8 and 16 threads with separate contexts and
//     sessions, the raw clients at the same count (the emulator's ceiling)
//     beside it;
//   - the emulator's requests per second with 1, 8 and 32 raw clients;
//   - a one-shot `kivo df` process against a `curl` Digest POST;
//   - registration cost in round trips (as the emulator's roads saw them:
//     HTTP exchanges with their 401s, local-channel transactions) and time;
//   - heap and resident memory per registered session;
//   - 401 round trips after the first per thread context, and connections.
//
// The baselines do the library's work: each call signs its request, wraps it
// in the envelope the library's binding writes, sends it with the library's
// header set on one kept-alive connection (libcurl; a raw socket with Digest
// done by hand), decodes the reply and checks the response; on the local
// channel a plain Unix-socket client does the channel's frames. A ratio is
// library / baseline: 1.00 means the library adds nothing. Nothing here
// passes or fails on a figure; the program fails only when an operation does.
//
//   kivo_bench [--quick] [--only SECTIONS] [--roads ROADS] [--plot DIR] [--kivo PATH]
//                           --quick: a few seconds, small samples, one round
//   kivo_bench --load CLIENTS,... [--load-ops N]
//                           the emulator's ceiling alone
//   kivo_bench --profile ROAD OPERATION COUNT
//   kivo_bench --profile-plain|--profile-raw ROAD OPERATION COUNT
//                           the library (or the libcurl or raw baseline) alone, for a profiler
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_device.h"
#include "bench_support.h"
#include "measurements.h"
#include "memory_probe.h"
#include "report.h"
#include "oneshot.h"
#include "plots.h"
#include "raw_load.h"
#include "test_certs.h"

namespace kivo::bench {
namespace {

const Operation kOperations[] = {Operation::kGetBytesAvailable, Operation::kGetBlockAttributes,
                                 Operation::kWriteChunk, Operation::kReadChunk};
const size_t kThreadCounts[] = {1, 2, 4, 8, 16};
const size_t kLoadClients[] = {1, 8, 32};


// The test CA (which the library then trusts) and the HTTPS road's server
// certificate and key.
void WriteCertificates(const std::string& caFile, const std::string& serverFile) {
  test::TestCa ca;
  if (!ca.WriteCertificate(caFile) || !test::MakeServerCertificate(ca).WriteCombined(serverFile)) {
    Fail("cannot write the test certificates");
  }
  setenv("KIVOLIB_CA_FILE", caFile.c_str(), 1);
}

// The parts of a run (--only picks some).
struct Sections {
  bool memory = true, registration = true, latency = true, throughput = true, scaling = true, load = true,
       oneshot = true;
};

// Everything measured on one road: a session with its block, then every
// measurement that runs on it.
void MeasureRoad(BenchDevice& device, RoadKind road, const Bytes& data, const RunSettings& settings,
                 const Sections& sections, Report* report) {
  SessionUnderTest s;
  s.device = &device;
  s.road = road;
  s.data = data.data();
  if (sections.registration) report->registration.push_back(MeasureRegistration(device, road, settings));
  if (sections.latency || sections.throughput) {
    s.handle = device.Register(road, std::string("measured ") + RoadName(road));
    s.block = device.AllocateBlock(s.handle);
    uint32_t written = 0;
    Check(KIVOLIB_WriteBlock(s.handle, s.block, 0, kBlockSize, &written, data.data()), "KIVOLIB_WriteBlock");
    RoadCounts libraryRoad;
    for (Operation op : kOperations) {
      if (!sections.latency) break;
      report->latency.push_back(MeasureLatency(s, op, settings));
      Add(report->latency.back().libraryRoad, &libraryRoad);
    }
    for (bool write : {true, false}) {
      if (!sections.throughput) break;
      report->throughput.push_back(MeasureThroughput(s, write, settings));
      Add(report->throughput.back().libraryRoad, &libraryRoad);
    }
    report->singleContext.emplace_back(road, libraryRoad);
    Check(KIVOLIB_DeallocateBlock(s.handle, s.block), "KIVOLIB_DeallocateBlock");
    Check(KIVOLIB_UnregisterApplication(s.handle), "KIVOLIB_UnregisterApplication");
  }
  if (!sections.scaling) return;
  size_t rotation = 0;
  for (size_t threads : settings.threadCounts) {
    report->scaling.push_back(MeasureScaling(device, road, threads, rotation++, settings));
  }
}

// "--only latency,scaling": the named parts alone; false for an unknown name.
bool ParseSections(const std::string& list, Sections* out) {
  Sections none{false, false, false, false, false, false, false};
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = std::min(list.find(',', start), list.size());
    const std::string name = list.substr(start, end - start);
    if (name == "memory") none.memory = true;
    else if (name == "registration") none.registration = true;
    else if (name == "latency") none.latency = true;
    else if (name == "throughput") none.throughput = true;
    else if (name == "scaling") none.scaling = true;
    else if (name == "load") none.load = true;
    else if (name == "oneshot") none.oneshot = true;
    else return false;
    start = end + 1;
  }
  *out = none;
  return true;
}



// --profile: one road, one operation, the library alone (or with plain, the
// baseline's client alone), count times, for running under perf or
// callgrind. Prints the median, this thread's CPU time per call and the
// process's (user and system, the emulator's threads included).
int Profile(const std::string& roadName, const std::string& operationName, size_t count, bool plain,
            Baseline baseline) {
  RoadKind road = RoadKind::kHttp;
  if (roadName == "https") road = RoadKind::kHttps;
  else if (roadName == "local") road = RoadKind::kLocal;
  else if (roadName != "http") Fail("--profile: road is http, https or local");
  Operation operation = Operation::kGetBytesAvailable;
  bool found = false;
  for (Operation op : kOperations) {
    std::string name = OperationName(op);
    if (name.substr(0, name.find(' ')) == operationName) {
      operation = op;
      found = true;
    }
  }
  if (!found) Fail("--profile: operation is GetBytesAvailable, GetBlockAttributes, WriteBlock or ReadBlock");
  Scratch scratch;
  const std::string caFile = scratch.File("ca.pem"), serverFile = scratch.File("server.pem");
  WriteCertificates(caFile, serverFile);
  Bytes data(kBlockSize, 0x5A);
  uint32_t major = 2, minor = 0, revision = 0;
  Check(KIVOLIB_Initialize(&major, &minor, &revision), "KIVOLIB_Initialize");
  Check(KIVOLIB_InitializeCOMinThread(), "KIVOLIB_InitializeCOMinThread");
  BenchDevice device(scratch, road == RoadKind::kLocal, road == RoadKind::kHttps ? serverFile : "");
  ApplicationHandle handle = device.Register(road, "profile");
  const uint32_t block = device.AllocateBlock(handle);
  uint8_t buffer[kChunk];
  auto offset = [](size_t i) { return static_cast<uint32_t>(i % (kBlockSize / kChunk)) * kChunk; };
  // The plain client's requests, signed (so numbered) in the order they are
  // sent, before anything is timed; the first exchange pays for the
  // connection and the 401.
  std::unique_ptr<PlainClient> client;
  std::vector<std::string> wrapped;
  Bytes response;
  if (plain) {
    client = device.NewPlainClient(road, baseline, caFile);
    for (size_t i = 0; i <= count; ++i) {
      wrapped.push_back(client->Wrap(SignedOperation(handle, operation, block, offset(i), data.data())));
    }
    if (!client->Exchange(wrapped[0], &response)) Fail("plain exchange failed");
    wrapped.erase(wrapped.begin());
  }
  std::vector<double> times;
  struct rusage before {}, after {};
  getrusage(RUSAGE_SELF, &before);
  const double threadBefore = ThreadCpuMicros();
  for (size_t i = 0; i < count; ++i) {
    const Clock::time_point start = Clock::now();
    if (plain) {
      if (!client->Exchange(wrapped[i], &response)) Fail("plain exchange failed");
      ExpectDeviceSuccess(response, RoadName(road));
    } else {
      RunLibraryOperation(handle, operation, block, offset(i), data.data(), buffer);
    }
    times.push_back(MicrosSince(start));
  }
  const double thread = ThreadCpuMicros() - threadBefore;
  getrusage(RUSAGE_SELF, &after);
  auto micros = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  const double user = micros(after.ru_utime) - micros(before.ru_utime);
  const double system = micros(after.ru_stime) - micros(before.ru_stime);
  const Stats stats = Summarize(times);
  std::printf("%s %s x%zu (%s): median %.1f us, p99 %.1f us; CPU per call: this thread %.1f us; the process "
              "(the emulator's threads included) %.1f us user + %.1f us system\n",
              RoadName(road), OperationName(operation), count, plain ? (baseline == Baseline::kRaw ? "raw baseline" : "libcurl baseline") : "library", stats.median,
              stats.p99, thread / static_cast<double>(count), user / static_cast<double>(count),
              system / static_cast<double>(count));
  KIVOLIB_UnregisterApplication(handle);
  KIVOLIB_UninitializeCOMinThread();
  KIVOLIB_Uninitialize();
  return 0;
}

// --load 1,8,32: the emulator's requests per second with that many raw
// clients on HTTP (with --roads, the roads named), ops requests each.
int Load(const std::vector<size_t>& counts, const std::vector<RoadKind>& roads, size_t ops) {
  Scratch scratch;
  const std::string caFile = scratch.File("ca.pem"), serverFile = scratch.File("server.pem");
  WriteCertificates(caFile, serverFile);
  uint32_t major = 2, minor = 0, revision = 0;
  Check(KIVOLIB_Initialize(&major, &minor, &revision), "KIVOLIB_Initialize");
  std::vector<LoadRow> rows;
  {
    BenchDevice device(scratch, false, serverFile);
    for (RoadKind road : roads) {
      if (road == RoadKind::kLocal) continue;
      for (size_t n : counts) rows.push_back(MeasureRawLoad(device, road, n, ops, caFile));
    }
  }
  KIVOLIB_Uninitialize();
  PrintLoad(rows, ops);
  return 0;
}

// "1,8,32": whole numbers above 0; false otherwise.
bool ParseCounts(const std::string& list, std::vector<size_t>* out) {
  out->clear();
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = std::min(list.find(',', start), list.size());
    const long n = std::atol(list.substr(start, end - start).c_str());
    if (n <= 0) return false;
    out->push_back(static_cast<size_t>(n));
    start = end + 1;
  }
  return !out->empty();
}

// "--roads http,local": the named roads alone; false for an unknown name.
bool ParseRoads(const std::string& list, std::vector<RoadKind>* out) {
  out->clear();
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = std::min(list.find(',', start), list.size());
    const std::string name = list.substr(start, end - start);
    if (name == "http") out->push_back(RoadKind::kHttp);
    else if (name == "https") out->push_back(RoadKind::kHttps);
    else if (name == "local") out->push_back(RoadKind::kLocal);
    else return false;
    start = end + 1;
  }
  return true;
}

bool Has(const std::vector<RoadKind>& roads, RoadKind road) {
  return std::find(roads.begin(), roads.end(), road) != roads.end();
}

int Usage() {
  std::fprintf(stderr,
               "usage: kivo_bench [--quick] [--only SECTIONS] [--roads ROADS] [--plot DIR] [--kivo PATH]\n"
               "         --plot DIR: also PNG charts (gnuplot) of the latency distributions and the scaling\n"
               "         --kivo PATH: the kivo program of the one-shot figures (default: the one built)\n"
               "         SECTIONS: memory,registration,latency,throughput,scaling,load,oneshot (default: all)\n"
               "         ROADS: http,https,local (default: all)\n"
               "         --threads N,...: the scaling's thread counts (default 1,2,4,8,16)\n"
               "         --ops-per-thread N: the scaling's calls per thread (default 2000)\n"
               "       kivo_bench --profile|--profile-plain|--profile-raw http|https|local OPERATION COUNT\n"
               "         OPERATION: GetBytesAvailable, GetBlockAttributes, WriteBlock or ReadBlock (4 KiB)\n"
               "         the library's calls alone, or the libcurl or raw baseline's exchanges alone\n"
               "       kivo_bench --load CLIENTS,... [--load-ops N] [--roads http,https] [--quick]\n"
               "         the emulator's requests per second with that many raw clients\n");
  return 2;
}

int Main(int argc, char** argv) {
  bool quick = false;
  Sections sections;
  std::vector<RoadKind> roads = {RoadKind::kHttp, RoadKind::kHttps, RoadKind::kLocal};
  std::vector<size_t> loadCounts;
  size_t loadOps = 5000;
  std::vector<size_t> threadCounts(std::begin(kThreadCounts), std::end(kThreadCounts));
  size_t opsPerThread = 0;
  std::string plotDir;
  std::string kivoProgram = KIVO_BENCH_KIVO;
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--only") == 0 && more) {
      if (!ParseSections(argv[++i], &sections)) return Usage();
    } else if (std::strcmp(argv[i], "--roads") == 0 && more) {
      if (!ParseRoads(argv[++i], &roads)) return Usage();
    } else if (std::strcmp(argv[i], "--load") == 0 && more) {
      if (!ParseCounts(argv[++i], &loadCounts)) return Usage();
    } else if (std::strcmp(argv[i], "--plot") == 0 && more) {
      plotDir = argv[++i];
    } else if (std::strcmp(argv[i], "--kivo") == 0 && more) {
      kivoProgram = argv[++i];
    } else if (std::strcmp(argv[i], "--threads") == 0 && more) {
      if (!ParseCounts(argv[++i], &threadCounts)) return Usage();
    } else if (std::strcmp(argv[i], "--ops-per-thread") == 0 && more) {
      opsPerThread = static_cast<size_t>(std::max(1L, std::atol(argv[++i])));
    } else if (std::strcmp(argv[i], "--load-ops") == 0 && more) {
      loadOps = static_cast<size_t>(std::max(1L, std::atol(argv[++i])));
    } else if ((std::strcmp(argv[i], "--profile") == 0 || std::strcmp(argv[i], "--profile-plain") == 0 ||
                std::strcmp(argv[i], "--profile-raw") == 0) &&
               i + 3 < argc) {
      return Profile(argv[i + 1], argv[i + 2], static_cast<size_t>(std::max(1L, std::atol(argv[i + 3]))),
                     std::strcmp(argv[i], "--profile") != 0,
                     std::strcmp(argv[i], "--profile-raw") == 0 ? Baseline::kRaw : Baseline::kLibcurl);
    } else {
      return Usage();
    }
  }
  if (!loadCounts.empty()) {
    if (!Has(roads, RoadKind::kHttp) && !Has(roads, RoadKind::kHttps)) return Usage();
    return Load(loadCounts, roads, quick ? 100 : loadOps);
  }
  RunSettings settings;
  if (quick) {
    settings.samples = 100;
    settings.rounds = 1;
    settings.transferRounds = 1;
    settings.opsPerThread = 100;
    settings.registrations = 5;
    settings.loadOpsPerClient = 100;
    settings.oneShotRuns = 3;
  }
  settings.threadCounts = threadCounts;
  if (opsPerThread > 0) settings.opsPerThread = opsPerThread;
  Report report;
  // First, while this process has no thread yet: the child emulator is forked.
  if (sections.memory) {
    report.memory = MeasureSessionMemory(quick ? 50 : 200);
    report.hasMemory = true;
  }

  Scratch scratch;
  const std::string caFile = scratch.File("ca.pem"), serverFile = scratch.File("server.pem");
  WriteCertificates(caFile, serverFile);
  settings.caFile = caFile;

  Bytes data(kBlockSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));

  uint32_t major = 2, minor = 0, revision = 0;
  Check(KIVOLIB_Initialize(&major, &minor, &revision), "KIVOLIB_Initialize");
  Check(KIVOLIB_InitializeCOMinThread(), "KIVOLIB_InitializeCOMinThread");
  if (Has(roads, RoadKind::kHttp) || Has(roads, RoadKind::kHttps)) {
    BenchDevice remote(scratch, false, serverFile);
    for (RoadKind road : {RoadKind::kHttp, RoadKind::kHttps}) {
      if (Has(roads, road)) MeasureRoad(remote, road, data, settings, sections, &report);
    }
    if (sections.load && Has(roads, RoadKind::kHttp)) {
      for (size_t n : kLoadClients) {
        report.load.push_back(MeasureRawLoad(remote, RoadKind::kHttp, n, settings.loadOpsPerClient, caFile));
      }
    }
    if (sections.oneshot && Has(roads, RoadKind::kHttp)) {
      report.oneShot = MeasureOneShot(remote, scratch, kivoProgram, settings.oneShotRuns);
      report.hasOneShot = true;
    }
  }
  if (Has(roads, RoadKind::kLocal)) {
    BenchDevice local(scratch, true, "");
    MeasureRoad(local, RoadKind::kLocal, data, settings, sections, &report);
  }
  KIVOLIB_UninitializeCOMinThread();
  KIVOLIB_Uninitialize();
  report.refusedLocal = RefusedLocalConnections();
  Print(report, settings, quick);
  if (!plotDir.empty() && !WritePlots(report, plotDir)) return 1;
  return 0;
}

}  // namespace
}  // namespace kivo::bench

int main(int argc, char** argv) { return kivo::bench::Main(argc, argv); }
