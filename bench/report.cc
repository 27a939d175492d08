// The tables of kivo_bench's report, one function each.
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <string>

#ifndef KIVO_BENCH_BUILD_TYPE
#define KIVO_BENCH_BUILD_TYPE "unknown"
#endif

namespace kivo::bench {

namespace {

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

// "  1.23" or "     -" when a figure is missing.
std::string RatioText(double library, double baseline) {
  char text[16];
  if (library <= 0 || baseline <= 0) return "     -";
  std::snprintf(text, sizeof text, "%6.2f", library / baseline);
  return text;
}

void PrintLatency(const std::vector<LatencyRow>& rows, const RunSettings& settings) {
  std::printf("\nPer-operation latency (us) and client CPU (us of the calling thread per call): %zu calls x %d "
              "round(s), order rotating per round; median and p99 over all rounds\n",
              settings.samples, settings.rounds);
  std::printf("%-14s %-19s %-8s %8s %8s %8s | %-15s %-15s %-8s\n", "road", "operation", "client", "median", "p99",
              "CPU", "/raw med  p99", "/curl med  p99", "/raw CPU");
  for (const LatencyRow& row : rows) {
    const Stats raw = row.raw.Summary(), curl = row.libcurl.Summary();
    for (Contender c : ContendersOf(row.road)) {
      const Series& series = SeriesOf(row, c);
      const Stats st = series.Summary();
      std::printf("%-14s %-19s %-8s %8.1f %8.1f %8.1f | %s %s  %s %s  %s\n",
                  c == Contender::kLibrary ? RoadName(row.road) : "", c == Contender::kLibrary ? OperationName(row.operation) : "",
                  ContenderName(c), st.median, st.p99, series.CpuPerCall(), RatioText(st.median, raw.median).c_str(),
                  RatioText(st.p99, raw.p99).c_str(), RatioText(st.median, curl.median).c_str(),
                  RatioText(st.p99, curl.p99).c_str(), RatioText(series.CpuPerCall(), row.raw.CpuPerCall()).c_str());
    }
  }
  std::printf("(raw: the raw-socket client, the floor; on the local channel the plain Unix-socket client. "
              "Every baseline call signs, wraps, carries, decodes and checks inside its timer)\n");
}

void PrintThroughput(const std::vector<ThroughputRow>& rows, const RunSettings& settings) {
  std::printf("\n1 MiB transfer in %u-byte chunks (%u exchanges), %d round(s) in rotating order, median\n", kChunk,
              kBlockSize / kChunk, settings.transferRounds);
  std::printf("%-14s %-6s %-8s %9s %9s %9s | %6s %6s\n", "road", "dir", "client", "ms", "MiB/s", "CPU ms", "/raw",
              "/curl");
  for (const ThroughputRow& row : rows) {
    const double raw = row.raw.Summary().median, curl = row.libcurl.Summary().median;
    for (Contender c : ContendersOf(row.road)) {
      const Series& series = SeriesOf(row, c);
      const double micros = series.Summary().median;
      std::printf("%-14s %-6s %-8s %9.1f %9.1f %9.1f | %s %s\n", c == Contender::kLibrary ? RoadName(row.road) : "",
                  c == Contender::kLibrary ? (row.write ? "write" : "read") : "", ContenderName(c), micros / 1e3,
                  micros > 0 ? 1e6 / micros : 0.0, series.CpuPerCall() / 1e3, RatioText(micros, raw).c_str(),
                  RatioText(micros, curl).c_str());
    }
  }
}

void PrintScaling(const std::vector<ScalingRow>& rows, const RunSettings& settings) {
  std::printf("\nThread scaling: GetBytesAvailable, %zu calls per thread, one context and session per thread, "
              "%u cores; raw = the raw clients at the same count, the emulator's own ceiling\n",
              settings.opsPerThread, CoreCount());
  std::printf("%-14s %7s %10s %10s %10s | %8s %8s | %7s %7s %7s %7s %5s | %10s %6s\n", "road", "threads", "lib ops/s",
              "curl ops/s", "raw ops/s", "lib/raw", "lib/curl", "lib us", "curl us", "raw us", "emu us", "cores",
              "401s>1/ctx", "conns");
  size_t refused = 0;
  for (const ScalingRow& row : rows) {
    const bool http = row.road != RoadKind::kLocal;
    const long extra = static_cast<long>(row.libraryRoad.challenges) - static_cast<long>(row.threads);
    char curlCpu[16] = "-";
    if (http) std::snprintf(curlCpu, sizeof curlCpu, "%.1f", row.libcurlCpu);
    const double cores = (row.libraryCpu + row.emulatorCpu) * row.library / 1e6;
    std::printf("%-14s %7zu %10.0f %10s %10.0f | %8s %8s | %7.1f %7s %7.1f %7.1f %5.1f | %10s %6s\n", RoadName(row.road),
                row.threads, row.library, http ? std::to_string(static_cast<long>(row.libcurl)).c_str() : "-", row.raw,
                RatioText(row.library, row.raw).c_str(), RatioText(row.library, row.libcurl).c_str(), row.libraryCpu,
                curlCpu, row.rawCpu, row.emulatorCpu, cores, http ? std::to_string(extra).c_str() : "-",
                http ? std::to_string(row.libraryRoad.connections).c_str() : "-");
    refused += row.libraryRefused;
  }
  if (refused != 0) {
    std::printf("(the emulator turned away %zu of the library's local calls unread, all its connection threads "
                "busy; each was repeated and counted once)\n",
                refused);
  }
  std::printf("(lib/raw, lib/curl: the library's throughput as a share of the baseline's. lib us, curl us, raw us: "
              "CPU of the calling threads per call; emu us: the rest of the process per call during the library's "
              "run, the emulator's share; cores: CPU the library's run kept busy, clients and emulator. Once that "
              "reaches the cores free, throughputs go as the inverse of client plus emulator CPU per call. "
              "401s>1/ctx: 401 round trips beyond the first of each thread context, registration included; must be "
              "0. conns: HTTP connections the library's contexts opened)\n");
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
    std::printf("%-14s %8zu %12.0f %16.1f\n", RoadName(row.road), row.clients, row.figures.callsPerSecond,
                row.figures.cpuMicrosPerCall);
  }
}

namespace {

void PrintOneShot(const OneShotRow& row) {
  std::printf("\nOne-shot: a new process per run, taking turns, %zu runs each (ms)\n", row.runs);
  std::printf("%-42s %8s %8s\n", "command", "median", "p99");
  std::printf("%-42s %8.2f %8.2f\n", "kivo df (register, query, exit)", row.kivoMillis.median, row.kivoMillis.p99);
  if (!row.curlMissing.empty()) {
    std::printf("curl: no figures, %s\n", row.curlMissing.c_str());
    return;
  }
  std::printf("%-42s %8.2f %8.2f\n", "curl --digest POST of one request", row.curlMillis.median, row.curlMillis.p99);
  std::printf("kivo df / curl: %s (median)\n", RatioText(row.kivoMillis.median, row.curlMillis.median).c_str());
}

// The figures the speed work aims at, gathered from the tables above.
void PrintAims(const Report& r) {
  std::printf("\nAims (from the tables above)\n");
  for (const LatencyRow& row : r.latency) {
    if (row.road != RoadKind::kHttp) continue;
    std::printf("  HTTP Digest %-19s library / raw floor (median) %s   (aim 1.25)\n", OperationName(row.operation),
                RatioText(row.library.Summary().median, row.raw.Summary().median).c_str());
  }
  for (const LatencyRow& row : r.latency) {
    if (row.road == RoadKind::kHttp && row.operation == Operation::kGetBytesAvailable) {
      std::printf("  client CPU per small operation (HTTP GetBytesAvailable): library %.1f us, libcurl %.1f us, "
                  "raw %.1f us   (aim: library under 40)\n",
                  row.library.CpuPerCall(), row.libcurl.CpuPerCall(), row.raw.CpuPerCall());
    }
  }
  for (const ScalingRow& row : r.scaling) {
    if (row.road == RoadKind::kHttp && row.threads == 16) {
      std::printf("  16 threads over HTTP: library / raw clients %s   (aim 0.90 or more)\n",
                  RatioText(row.library, row.raw).c_str());
    }
  }
  double best = 0;
  for (const LoadRow& row : r.load) best = std::max(best, row.figures.callsPerSecond);
  if (best > 0) std::printf("  the emulator: %.0f requests per second at most   (aim above 100000)\n", best);
  if (r.hasOneShot && r.oneShot.curlMissing.empty()) {
    std::printf("  kivo df / curl Digest POST %s   (aim 1.15)\n",
                RatioText(r.oneShot.kivoMillis.median, r.oneShot.curlMillis.median).c_str());
  }
}

}  // namespace

void Print(const Report& r, const RunSettings& settings, bool quick) {
  std::printf("\nkivo_bench%s: %u cores, load %s, build %s\n", quick ? " --quick" : "", CoreCount(),
              LoadAverage().c_str(), KIVO_BENCH_BUILD_TYPE);
  std::printf("ratio = library / baseline, same emulator, same run (1.00: nothing added); raw = raw-socket floor, curl = libcurl\n");
  if (!r.latency.empty()) PrintLatency(r.latency, settings);
  if (!r.throughput.empty()) PrintThroughput(r.throughput, settings);
  if (!r.scaling.empty()) PrintScaling(r.scaling, settings);
  if (!r.load.empty()) PrintLoad(r.load, settings.loadOpsPerClient);
  if (r.hasOneShot) PrintOneShot(r.oneShot);
  if (!r.registration.empty()) PrintRegistration(r.registration);
  if (!r.singleContext.empty()) PrintSingleContext(r.singleContext);
  if (r.hasMemory) PrintMemory(r.memory);
  if (r.refusedLocal != 0) {
    std::printf("\nThe emulator turned away %zu of the local baseline's connections unread (all its connection "
                "threads busy); each request was sent again and counted once.\n",
                r.refusedLocal);
  }
  PrintAims(r);
}

}  // namespace kivo::bench
