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

bool NameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// text with every whole occurrence of word replaced by placeholder: a
// device's own name or URL in a message would keep identical failures of
// several devices from grouping.
std::string WithoutWord(const std::string& text, const std::string& word, const char* placeholder) {
  if (word.empty()) return text;
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(word, from)) != std::string::npos;) {
    const size_t end = at + word.size();
    const bool whole = (at == 0 || !NameByte(text[at - 1])) && (end == text.size() || !NameByte(text[end]));
    out.append(text, from, at - from);
    out += whole ? placeholder : word;
    from = end;
  }
  return out + text.substr(from);
}

// The host of a URL ("h" of "https://h:1/S", "::1" of "http://[::1]:1/S").
std::string UrlHost(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const size_t start = scheme + 3;
  if (start < url.size() && url[start] == '[') {
    const size_t close = url.find(']', start);
    return close == std::string::npos ? "" : url.substr(start + 1, close - start - 1);
  }
  const size_t end = url.find_first_of(":/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A message in general: the device's URL as {target}, its host (which the
// transport's details repeat) as {host}. A configured device's own name is
// left alone: messages name a device by its URL, and a name may be a word
// that messages use ("refused").
std::string Generic(const std::string& text, const TargetOutcome& o) {
  return WithoutWord(WithoutWord(text, o.url, "{target}"), UrlHost(o.url), "{host}");
}

// What groups messages: the general message with every run of digits as
// one '#', so that details that differ by chance (libcurl's "after 3 ms")
// keep two devices' same failure together; the block shows the first one.
std::string GroupKey(const std::string& text) {
  std::string key;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (!digit) {
      key += text[i];
    } else if (i == 0 || !(text[i - 1] >= '0' && text[i - 1] <= '9')) {
      key += '#';
    }
  }
  return key;
}

// keyed: group by GroupKey rather than by the exact text.
void Group(Groups* groups, const std::string& text, const Named& name, bool keyed = false) {
  for (auto& g : *groups) {
    if (keyed ? GroupKey(g.first) == GroupKey(text) : g.first == text) {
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
    // What goes to standard error, its notes (all a write shows) and its
    // error, is grouped like the output, under the names that gave it.
    std::string err;
    if (!quiet_) {
      for (const std::string& note : o.notes) err += TerminalSafe(Generic(note, o)) + "\n";
    }
    if (!o.ok) err += "error: " + TerminalSafe(Generic(OneLine(o.failure->what()), o)) + "\n";
    if (o.ok) Group(&outputs_, o.text, {o.index, o.target});
    if (!err.empty()) Group(&errors_, err, {o.index, o.target}, true);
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
