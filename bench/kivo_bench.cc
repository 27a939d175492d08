// kivo_bench: what the library costs on top of the least a client must do,
// measured in one run against the in-process emulator on loopback, and
// printed as tables of figures with ratios against plain baselines:
//
//   - per-operation latency (median, p99) over HTTP Digest, HTTPS Digest
//     (the test CA) and the local channel;
//   - 1 MiB write and read throughput in 4 KiB chunks;
//   - throughput of 1, 2, 4 and 8 threads with separate contexts and
//     sessions, next to the machine's core count;
//   - registration cost in round trips (as the emulator's roads saw them:
//     HTTP exchanges with their 401s, local-channel transactions) and time;
//   - heap and resident memory per registered session;
//   - 401 round trips after the first per thread context, and connections.
//
// The baselines carry the very same signed request messages: libcurl posting
// the SOAP envelope on one kept-alive connection (HTTP and HTTPS, Digest),
// and a plain Unix-socket client doing the local channel's frames. A ratio is
// library time / baseline time: 1.00 means the library adds nothing.
// Nothing here passes or fails on a figure; the program fails only when an
// operation does.
//
//   kivo_bench [--quick]    --quick: a few seconds, small samples, one round
//   kivo_bench --profile ROAD OPERATION COUNT
//   kivo_bench --profile-plain ROAD OPERATION COUNT
//                           the library (or the baseline) alone, for a profiler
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
#include "test_certs.h"

#ifndef KIVO_BENCH_BUILD_TYPE
#define KIVO_BENCH_BUILD_TYPE "unknown"
#endif

namespace kivo::bench {
namespace {

const Operation kOperations[] = {Operation::kGetBytesAvailable, Operation::kGetBlockAttributes,
                                 Operation::kWriteChunk, Operation::kReadChunk};
const size_t kThreadCounts[] = {1, 2, 4, 8};

struct Report {
  std::vector<LatencyRow> latency;
  std::vector<ThroughputRow> throughput;
  std::vector<ScalingRow> scaling;
  std::vector<RegistrationRow> registration;
  std::vector<std::pair<RoadKind, RoadCounts>> singleContext;  // latency and throughput runs
  MemoryFigures memory;
};

double Ratio(double library, double baseline) { return baseline > 0 ? library / baseline : 0; }

// Everything measured on one road: a session with its block, then every
// measurement that runs on it.
void MeasureRoad(BenchDevice& device, RoadKind road, const Bytes& data, const RunSettings& settings, Report* report) {
  SessionUnderTest s;
  s.device = &device;
  s.road = road;
  s.data = data.data();
  report->registration.push_back(MeasureRegistration(device, road, settings));
  s.handle = device.Register(road, std::string("measured ") + RoadName(road));
  s.block = device.AllocateBlock(s.handle);
  uint32_t written = 0;
  Check(KIVOLIB_WriteBlock(s.handle, s.block, 0, kBlockSize, &written, data.data()), "KIVOLIB_WriteBlock");
  RoadCounts libraryRoad;
  for (Operation op : kOperations) {
    report->latency.push_back(MeasureLatency(s, op, settings));
    Add(report->latency.back().libraryRoad, &libraryRoad);
  }
  for (bool write : {true, false}) {
    report->throughput.push_back(MeasureThroughput(s, write, settings));
    Add(report->throughput.back().libraryRoad, &libraryRoad);
  }
  report->singleContext.emplace_back(road, libraryRoad);
  Check(KIVOLIB_DeallocateBlock(s.handle, s.block), "KIVOLIB_DeallocateBlock");
  Check(KIVOLIB_UnregisterApplication(s.handle), "KIVOLIB_UnregisterApplication");
  for (size_t threads : kThreadCounts) report->scaling.push_back(MeasureScaling(device, road, threads, settings));
}

std::string RoundTrips(const RoadCounts& c) {
  std::string out;
  if (c.httpExchanges != 0) {
    out = std::to_string(c.httpExchanges) + " HTTP (" + std::to_string(c.challenges) + "x 401)";
  }
  if (c.localTransactions != 0) {
    out += (out.empty() ? "" : " + ") + std::to_string(c.localTransactions) + " local";
  }
  return out.empty() ? "none" : out;
}

void Print(const Report& r, const RunSettings& settings, bool quick) {
  std::printf("\nkivo_bench%s: %u cores, load %s, build %s\n", quick ? " --quick" : "", CoreCount(),
              LoadAverage().c_str(), KIVO_BENCH_BUILD_TYPE);
  std::printf("ratio = library time / plain baseline time, same emulator, same run (1.00: nothing added)\n");

  std::printf("\nPer-operation latency (us): %zu calls per figure, best of %d round(s)\n", settings.samples,
              settings.rounds);
  std::printf("%-14s %-19s %9s %9s %9s %9s %7s %7s\n", "road", "operation", "lib med", "lib p99", "base med",
              "base p99", "r(med)", "r(p99)");
  for (const LatencyRow& row : r.latency) {
    std::printf("%-14s %-19s %9.1f %9.1f %9.1f %9.1f %7.2f %7.2f\n", RoadName(row.road),
                OperationName(row.operation), row.library.median, row.library.p99, row.baseline.median,
                row.baseline.p99, Ratio(row.library.median, row.baseline.median),
                Ratio(row.library.p99, row.baseline.p99));
  }

  std::printf("\n1 MiB transfer in %u-byte chunks (%u exchanges), best of %d round(s)\n", kChunk, kBlockSize / kChunk,
              settings.rounds);
  std::printf("%-14s %-6s %9s %9s %9s %9s %7s\n", "road", "dir", "lib ms", "lib MiB/s", "base ms", "base MiB/s",
              "ratio");
  for (const ThroughputRow& row : r.throughput) {
    std::printf("%-14s %-6s %9.1f %9.1f %9.1f %9.1f %7.2f\n", RoadName(row.road), row.write ? "write" : "read",
                row.librarySeconds * 1e3, 1.0 / row.librarySeconds, row.baselineSeconds * 1e3,
                1.0 / row.baselineSeconds, Ratio(row.librarySeconds, row.baselineSeconds));
  }

  std::printf("\nThread scaling: GetBytesAvailable, %zu calls per thread, one context and session per thread, "
              "%u cores\n", settings.opsPerThread, CoreCount());
  std::printf("%-14s %7s %10s %7s %10s %7s %7s %12s %6s\n", "road", "threads", "lib ops/s", "scale", "base ops/s",
              "scale", "ratio", "401s>1/ctx", "conns");
  double libraryOne = 0, baselineOne = 0;
  for (const ScalingRow& row : r.scaling) {
    if (row.threads == 1) {
      libraryOne = row.libraryOpsPerSecond;
      baselineOne = row.baselineOpsPerSecond;
    }
    const bool http = row.road != RoadKind::kLocal;
    const long extra = static_cast<long>(row.library.challenges) - static_cast<long>(row.threads);
    std::printf("%-14s %7zu %10.0f %7.2f %10.0f %7.2f %7.2f %12s %6s\n", RoadName(row.road), row.threads,
                row.libraryOpsPerSecond, Ratio(row.libraryOpsPerSecond, libraryOne), row.baselineOpsPerSecond,
                Ratio(row.baselineOpsPerSecond, baselineOne), Ratio(row.baselineOpsPerSecond, row.libraryOpsPerSecond),
                http ? std::to_string(extra).c_str() : "-",
                http ? std::to_string(row.library.connections).c_str() : "-");
  }
  std::printf("(401s>1/ctx: 401 round trips beyond the first of each thread context, registration included; must "
              "be 0. conns: HTTP connections the library's contexts opened)\n");

  std::printf("\nRegistration: round trips as the emulator's roads saw them, and time\n");
  std::printf("%-14s %-30s %-30s %9s %9s\n", "road", "first on a fresh context", "each later one", "med ms",
              "p99 ms");
  for (const RegistrationRow& row : r.registration) {
    std::printf("%-14s %-30s %-30s %9.2f %9.2f\n", RoadName(row.road), RoundTrips(row.first).c_str(),
                (RoundTrips(row.later) + (row.laterAllEqual ? "" : " (varies)")).c_str(), row.micros.median / 1e3,
                row.micros.p99 / 1e3);
  }

  std::printf("\nThe library's calls of the latency and throughput runs above, on one context registered "
              "before them (so 0x 401 is right)\n");
  for (const auto& [road, c] : r.singleContext) {
    std::printf("%-14s %s", RoadName(road), RoundTrips(c).c_str());
    if (road != RoadKind::kLocal) std::printf(" on %zu new connection(s)", c.connections);
    std::printf("\n");
  }
  std::printf("(the emulator ends a kept-alive connection after 1000 requests)\n");

  std::printf("\nMemory per registered HTTP session (%zu sessions, emulator in a child process): heap %.0f bytes, "
              "resident %.0f bytes; median registration %.2f ms\n",
              r.memory.sessions, r.memory.heapBytesPerSession, r.memory.residentBytesPerSession,
              r.memory.registrationMicros / 1e3);
}

// --profile: one road, one operation, the library alone (or with plain, the
// baseline's client alone), count times, for running under perf or
// callgrind. Prints the median and the process's CPU time per call (user and
// system, the emulator's threads included).
int Profile(const std::string& roadName, const std::string& operationName, size_t count, bool plain) {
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
  test::TestCa ca;
  const std::string caFile = scratch.File("ca.pem"), serverFile = scratch.File("server.pem");
  if (!ca.WriteCertificate(caFile) || !test::MakeServerCertificate(ca).WriteCombined(serverFile)) {
    Fail("cannot write the test certificates");
  }
  setenv("KIVOLIB_CA_FILE", caFile.c_str(), 1);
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
    client = device.NewPlainClient(road, caFile);
    for (size_t i = 0; i <= count; ++i) {
      wrapped.push_back(client->Wrap(SignedOperation(handle, operation, block, offset(i), data.data())));
    }
    if (!client->Exchange(wrapped[0], &response)) Fail("plain exchange failed");
    wrapped.erase(wrapped.begin());
  }
  std::vector<double> times;
  struct rusage before {}, after {};
  getrusage(RUSAGE_SELF, &before);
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
  getrusage(RUSAGE_SELF, &after);
  auto micros = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  const double user = micros(after.ru_utime) - micros(before.ru_utime);
  const double system = micros(after.ru_stime) - micros(before.ru_stime);
  const Stats stats = Summarize(times);
  std::printf("%s %s x%zu (%s): median %.1f us, p99 %.1f us; CPU per call %.1f us user + %.1f us system\n",
              RoadName(road), OperationName(operation), count, plain ? "plain baseline" : "library", stats.median,
              stats.p99,
              user / static_cast<double>(count), system / static_cast<double>(count));
  KIVOLIB_UnregisterApplication(handle);
  KIVOLIB_UninitializeCOMinThread();
  KIVOLIB_Uninitialize();
  return 0;
}

int Main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if ((std::strcmp(argv[i], "--profile") == 0 || std::strcmp(argv[i], "--profile-plain") == 0) &&
               i + 3 < argc) {
      return Profile(argv[i + 1], argv[i + 2], static_cast<size_t>(std::max(1L, std::atol(argv[i + 3]))),
                     std::strcmp(argv[i], "--profile-plain") == 0);
    } else {
      std::fprintf(stderr,
                   "usage: kivo_bench [--quick]\n"
                   "       kivo_bench --profile|--profile-plain http|https|local OPERATION COUNT\n"
                   "         OPERATION: GetBytesAvailable, GetBlockAttributes, WriteBlock or ReadBlock (4 KiB)\n"
                   "         the library's calls alone, or the plain baseline's exchanges alone\n");
      return 2;
    }
  }
  RunSettings settings;
  if (quick) {
    settings.samples = 100;
    settings.rounds = 1;
    settings.opsPerThread = 100;
    settings.registrations = 5;
  }
  Report report;
  // First, while this process has no thread yet: the child emulator is forked.
  report.memory = MeasureSessionMemory(quick ? 50 : 200);

  Scratch scratch;
  test::TestCa ca;
  const std::string caFile = scratch.File("ca.pem");
  const std::string serverFile = scratch.File("server.pem");
  if (!ca.WriteCertificate(caFile) || !test::MakeServerCertificate(ca).WriteCombined(serverFile)) {
    Fail("cannot write the test certificates");
  }
  setenv("KIVOLIB_CA_FILE", caFile.c_str(), 1);
  settings.caFile = caFile;

  Bytes data(kBlockSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));

  uint32_t major = 2, minor = 0, revision = 0;
  Check(KIVOLIB_Initialize(&major, &minor, &revision), "KIVOLIB_Initialize");
  Check(KIVOLIB_InitializeCOMinThread(), "KIVOLIB_InitializeCOMinThread");
  {
    BenchDevice remote(scratch, false, serverFile);
    MeasureRoad(remote, RoadKind::kHttp, data, settings, &report);
    MeasureRoad(remote, RoadKind::kHttps, data, settings, &report);
  }
  {
    BenchDevice local(scratch, true, "");
    MeasureRoad(local, RoadKind::kLocal, data, settings, &report);
  }
  KIVOLIB_UninitializeCOMinThread();
  KIVOLIB_Uninitialize();
  Print(report, settings, quick);
  return 0;
}

}  // namespace
}  // namespace kivo::bench

int main(int argc, char** argv) { return kivo::bench::Main(argc, argv); }
