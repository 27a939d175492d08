// The tables of kivo_bench's report, one function each.
#include "report.h"

#include <cstdio>
#include <string>

#ifndef KIVO_BENCH_BUILD_TYPE
#define KIVO_BENCH_BUILD_TYPE "unknown"
#endif

namespace kivo::bench {

namespace {

double Ratio(double library, double baseline) { return baseline > 0 ? library / baseline : 0; }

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

void PrintLatency(const std::vector<LatencyRow>& rows, const RunSettings& settings) {
  std::printf("\nPer-operation latency (us): %zu calls per figure, best of %d round(s)\n", settings.samples,
              settings.rounds);
  std::printf("%-14s %-19s %9s %9s %9s %9s %7s %7s\n", "road", "operation", "lib med", "lib p99", "base med",
              "base p99", "r(med)", "r(p99)");
  for (const LatencyRow& row : rows) {
    std::printf("%-14s %-19s %9.1f %9.1f %9.1f %9.1f %7.2f %7.2f\n", RoadName(row.road),
                OperationName(row.operation), row.library.median, row.library.p99, row.baseline.median,
                row.baseline.p99, Ratio(row.library.median, row.baseline.median),
                Ratio(row.library.p99, row.baseline.p99));
  }
}

void PrintThroughput(const std::vector<ThroughputRow>& rows, const RunSettings& settings) {
  std::printf("\n1 MiB transfer in %u-byte chunks (%u exchanges), best of %d round(s)\n", kChunk, kBlockSize / kChunk,
              settings.transferRounds);
  std::printf("%-14s %-6s %9s %9s %9s %9s %7s\n", "road", "dir", "lib ms", "lib MiB/s", "base ms", "base MiB/s",
              "ratio");
  for (const ThroughputRow& row : rows) {
    std::printf("%-14s %-6s %9.1f %9.1f %9.1f %9.1f %7.2f\n", RoadName(row.road), row.write ? "write" : "read",
                row.librarySeconds * 1e3, 1.0 / row.librarySeconds, row.baselineSeconds * 1e3,
                1.0 / row.baselineSeconds, Ratio(row.librarySeconds, row.baselineSeconds));
  }
}

void PrintScaling(const std::vector<ScalingRow>& rows, const RunSettings& settings) {
  std::printf("\nThread scaling: GetBytesAvailable, %zu calls per thread, one context and session per thread, "
              "%u cores\n",
              settings.opsPerThread, CoreCount());
  std::printf("%-14s %7s %10s %7s %10s %7s %7s %12s %6s\n", "road", "threads", "lib ops/s", "scale", "base ops/s",
              "scale", "ratio", "401s>1/ctx", "conns");
  size_t refused = 0;
  double libraryOne = 0, baselineOne = 0;
  for (const ScalingRow& row : rows) {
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
    refused += row.libraryRefused;
  }
  if (refused != 0) {
    std::printf("(the emulator turned away %zu of the library's local calls unread, all its connection threads "
                "busy; each was repeated and counted once)\n",
                refused);
  }
  std::printf("(ratio: baseline throughput / library throughput. 401s>1/ctx: 401 round trips beyond the first of "
              "each thread context, registration included; must be 0. conns: HTTP connections the library's "
              "contexts opened)\n");
}

void PrintRegistration(const std::vector<RegistrationRow>& rows) {
  std::printf("\nRegistration: round trips as the emulator's roads saw them, and time\n");
  std::printf("%-14s %-30s %-30s %9s %9s\n", "road", "first on a fresh context", "each later one", "med ms",
              "p99 ms");
  for (const RegistrationRow& row : rows) {
    std::printf("%-14s %-30s %-30s %9.2f %9.2f\n", RoadName(row.road), RoundTrips(row.first).c_str(),
                (RoundTrips(row.later) + (row.laterAllEqual ? "" : " (varies)")).c_str(), row.micros.median / 1e3,
                row.micros.p99 / 1e3);
  }
}

void PrintSingleContext(const std::vector<std::pair<RoadKind, RoadCounts>>& rows) {
  std::printf("\nThe library's calls of the latency and throughput runs, on one context registered before them "
              "(so 0x 401 is right)\n");
  for (const auto& [road, c] : rows) {
    std::printf("%-14s %s", RoadName(road), RoundTrips(c).c_str());
    if (road != RoadKind::kLocal) std::printf(" on %zu new connection(s)", c.connections);
    std::printf("\n");
  }
  std::printf("(the emulator ends a kept-alive connection after 1000 requests)\n");
}

void PrintMemory(const MemoryFigures& m) {
  std::printf("\nMemory per registered HTTP session (%zu sessions, emulator in a child process): heap %.0f bytes, "
              "resident %.0f bytes; median registration %.2f ms\n",
              m.sessions, m.heapBytesPerSession, m.residentBytesPerSession, m.registrationMicros / 1e3);
}

}  // namespace

void PrintLoad(const std::vector<LoadRow>& rows, size_t opsPerClient) {
  std::printf("\nThe emulator's ceiling: raw clients, each its own thread, session and connection, "
              "GetBytesAvailable x %zu each (load %s, %u cores)\n",
              opsPerClient, LoadAverage().c_str(), CoreCount());
  std::printf("%-14s %8s %12s %16s\n", "road", "clients", "requests/s", "client CPU us/op");
  for (const LoadRow& row : rows) {
    std::printf("%-14s %8zu %12.0f %16.1f\n", RoadName(row.road), row.clients, row.requestsPerSecond,
                row.clientCpuMicros);
  }
}

void Print(const Report& r, const RunSettings& settings, bool quick) {
  std::printf("\nkivo_bench%s: %u cores, load %s, build %s\n", quick ? " --quick" : "", CoreCount(),
              LoadAverage().c_str(), KIVO_BENCH_BUILD_TYPE);
  std::printf("ratio = library time / plain baseline time, same emulator, same run (1.00: nothing added)\n");
  if (!r.latency.empty()) PrintLatency(r.latency, settings);
  if (!r.throughput.empty()) PrintThroughput(r.throughput, settings);
  if (!r.scaling.empty()) PrintScaling(r.scaling, settings);
  if (!r.registration.empty()) PrintRegistration(r.registration);
  if (!r.singleContext.empty()) PrintSingleContext(r.singleContext);
  if (r.hasMemory) PrintMemory(r.memory);
  if (r.refusedLocal != 0) {
    std::printf("\nThe emulator turned away %zu of the local baseline's connections unread (all its connection "
                "threads busy); each request was sent again and counted once.\n",
                r.refusedLocal);
  }
}

}  // namespace kivo::bench
