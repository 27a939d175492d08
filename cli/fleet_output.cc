// Writing a fleet run's records, prefixed lines and collated blocks.
#include "fleet_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "format.h"
#include "host_range.h"
#include "streams.h"

namespace kivo::cli {
namespace {

// Each line of text with prefix before it (a last line without its newline
// gets one).
std::string Prefixed(const std::string& prefix, const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += prefix + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

using Named = std::pair<size_t, std::string>;
using Groups = std::vector<std::pair<std::string, std::vector<Named>>>;

void Group(Groups* groups, const std::string& text, const Named& name) {
  for (auto& g : *groups) {
    if (g.first == text) {
      g.second.push_back(name);
      return;
    }
  }
  groups->push_back({text, {name}});
}

// One collated block: a rule, the names in the selection's order, a rule,
// the text.
std::string Block(const std::pair<std::string, std::vector<Named>>& g) {
  std::vector<Named> sorted = g.second;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> plain;
  plain.reserve(sorted.size());
  for (const Named& n : sorted) plain.push_back(n.second);
  const std::string names = TerminalSafe(FoldHostNames(plain));
  const std::string rule(16, '-');
  std::string text = g.first;
  if (!text.empty() && text.back() != '\n') text += "\n";
  return rule + "\n" + names + "\n" + rule + "\n" + text;
}

}  // namespace

void FleetOutput::Out(const std::string& text) {
  if (text.empty() || !problem_.empty()) return;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    problem_ = std::string("cannot write to standard output: ") + std::strerror(errno);
    broken_ = true;
  }
}

void FleetOutput::Err(const std::string& text) {
  if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
    // Nowhere left to tell it; the exit code still does.
  }
}

void FleetOutput::Add(const TargetOutcome& o) {
  std::lock_guard<std::mutex> hold(lock_);
  tally_.Add(o);
  if (json_) {
    Out(RecordLine(o) + "\n");
    return;
  }
  const std::string name = TerminalSafe(o.target);
  if (collate_) {
    if (o.ok) {
      Group(&outputs_, o.text, {o.index, o.target});
    } else {
      Group(&errors_, "error: " + TerminalSafe(OneLine(o.failure->what())) + "\n", {o.index, o.target});
    }
    return;
  }
  if (!quiet_) {
    for (const std::string& note : o.notes) Err(name + ": " + TerminalSafe(note) + "\n");
  }
  if (o.ok) {
    Out(Prefixed(name + ": ", o.text));
  } else {
    Err(name + ": error: " + TerminalSafe(OneLine(o.failure->what())) + "\n");
  }
}

bool FleetOutput::Finish(uint64_t elapsedMs) {
  std::lock_guard<std::mutex> hold(lock_);
  if (json_) {
    Out(tally_.SummaryLine(elapsedMs) + "\n");
  } else {
    for (const auto& g : outputs_) Out(Block(g));
    std::string errors;
    for (const auto& g : errors_) errors += Block(g);
    Err(errors);
    if (!quiet_ && tally_.failed() != 0) Err("kivo: " + tally_.SummaryText() + "\n");
  }
  return problem_.empty();
}

}  // namespace kivo::cli
