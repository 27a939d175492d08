// The charts of kivo_bench --plot.
#include "plots.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace kivo::bench {

namespace {

// "http", "https", "local": the road's part of a file name.
const char* RoadFileName(RoadKind road) {
  switch (road) {
    case RoadKind::kHttp:
      return "http";
    case RoadKind::kHttps:
      return "https";
    default:
      return "local";
  }
}

const Series* SeriesOf(Contender c, const LatencyRow& row) {
  return c == Contender::kLibrary ? &row.library : c == Contender::kLibcurl ? &row.libcurl : &row.raw;
}

// The colour and the key title of a curve, the same in every chart.
const char* Colour(Contender c) {
  return c == Contender::kLibrary ? "#d62728" : c == Contender::kLibcurl ? "#1f77b4" : "#2ca02c";
}
const char* Title(Contender c, RoadKind road) {
  if (c == Contender::kRaw) return road == RoadKind::kLocal ? "plain socket client (floor)" : "raw socket (floor)";
  return ContenderName(c);
}

// One data block per operation and contender ("index" in gnuplot): latency,
// share of calls at or under it. Of a large sample every point would be
// drawn on top of another: at most 400 points per curve.
void WriteDistribution(const std::vector<double>& samples, std::ofstream& out) {
  std::vector<double> sorted = samples;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  const size_t step = std::max<size_t>(1, n / 400);
  for (size_t i = 0; i < n; i += step) {
    out << sorted[i] << " " << static_cast<double>(i + 1) / static_cast<double>(n) << "\n";
  }
  if (n != 0) out << sorted[n - 1] << " 1\n";
  out << "\n\n";
}

bool RunGnuplot(const std::string& script) {
  const std::string command = "gnuplot '" + script + "'";
  const int status = std::system(command.c_str());
  if (status != 0) {
    std::fprintf(stderr, "kivo_bench: %s failed (is gnuplot installed? scripts/install-deps.sh)\n", command.c_str());
    return false;
  }
  return true;
}

const char kTerminal[] = "set terminal pngcairo size 1200,800 font 'DejaVu Sans,10'\n";

bool LatencyChart(const std::vector<LatencyRow>& rows, RoadKind road, const std::string& dir) {
  std::vector<const LatencyRow*> mine;
  for (const LatencyRow& row : rows) {
    if (row.road == road) mine.push_back(&row);
  }
  if (mine.empty()) return true;
  const std::string base = dir + "/latency-" + RoadFileName(road);
  std::ofstream data(base + ".dat");
  std::ofstream gp(base + ".gp");
  gp << kTerminal << "set output '" << base << ".png'\n"
     << "set multiplot layout 2,2 title '" << RoadName(road)
     << ": latency distribution per operation (share of calls done within the time)'\n"
     << "set grid\nset key bottom right\nset xlabel 'latency (us, log scale)'\nset ylabel 'share of calls'\n"
     << "set logscale x\nset yrange [0:1]\n";
  int index = 0;
  for (const LatencyRow* row : mine) {
    gp << "set title '" << OperationName(row->operation) << "'\nplot ";
    bool first = true;
    for (Contender c : ContendersOf(road)) {
      const Series* series = SeriesOf(c, *row);
      if (!series->measured) continue;
      WriteDistribution(series->micros, data);
      gp << (first ? "" : ", ") << "'" << base << ".dat' index " << index++ << " with lines lw 2 lc rgb '"
         << Colour(c) << "' title '" << Title(c, road) << "'";
      first = false;
    }
    gp << "\n";
  }
  gp << "unset multiplot\n";
  data.close();
  gp.close();
  return RunGnuplot(base + ".gp");
}

bool ScalingChart(const Report& r, RoadKind road, const std::string& dir) {
  std::vector<const ScalingRow*> mine;
  for (const ScalingRow& row : r.scaling) {
    if (row.road == road) mine.push_back(&row);
  }
  if (mine.empty()) return true;
  double ceiling = 0;
  for (const LoadRow& row : r.load) {
    if (row.road == road) ceiling = std::max(ceiling, row.figures.callsPerSecond);
  }
  const std::string base = dir + "/scaling-" + RoadFileName(road);
  std::ofstream data(base + ".dat");
  data << "# threads library libcurl raw\n";
  for (const ScalingRow* row : mine) {
    data << row->threads << " " << row->library << " " << row->libcurl << " " << row->raw << "\n";
  }
  data.close();
  std::ofstream gp(base + ".gp");
  gp << kTerminal << "set output '" << base << ".png'\n"
     << "set title '" << RoadName(road) << ": GetBytesAvailable calls per second by thread count'\n"
     << "set grid\nset key top left\nset xlabel 'threads (each its own context, session, connection)'\n"
     << "set ylabel 'calls per second'\nset logscale x 2\nset yrange [0:*]\n"
     << "plot '" << base << ".dat' using 1:2 with linespoints lw 2 pt 7 lc rgb '" << Colour(Contender::kLibrary)
     << "' title 'library'";
  if (road != RoadKind::kLocal) {
    gp << ", '' using 1:3 with linespoints lw 2 pt 5 lc rgb '" << Colour(Contender::kLibcurl) << "' title 'libcurl'";
  }
  gp << ", '' using 1:4 with linespoints lw 2 pt 9 lc rgb '" << Colour(Contender::kRaw) << "' title '"
     << Title(Contender::kRaw, road) << " = emulator ceiling at that count'";
  if (ceiling > 0) {
    gp << ", " << ceiling << " with lines lw 1 dt 2 lc rgb 'black' title 'emulator ceiling (most of 1, 8, 32 raw "
       << "clients)'";
  }
  gp << "\n";
  gp.close();
  return RunGnuplot(base + ".gp");
}

}  // namespace

bool WritePlots(const Report& report, const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "kivo_bench: cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
    return false;
  }
  bool ok = true;
  for (RoadKind road : {RoadKind::kHttp, RoadKind::kHttps, RoadKind::kLocal}) {
    ok = LatencyChart(report.latency, road, dir) && ok;
    ok = ScalingChart(report, road, dir) && ok;
  }
  if (ok) std::printf("\ncharts written to %s\n", dir.c_str());
  return ok;
}

}  // namespace kivo::bench
