// Fuzz target: host ranges (cli/host_range.h), the syntax kivo reads from
// --targets, targets files and the configuration.
//
// The input is read two ways:
//  - as one range text: expanding must never crash, never give more names
//    than the limit, and give only valid, distinct host names; what it gives
//    must fold into a text that expands to the same set of names;
//  - as a list of names, one a line: the valid ones fold and expand back to
//    the same set.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "host_range.h"
#include "support/check.h"

namespace {

using kivo::cli::ExpandHostRanges;
using kivo::cli::FoldHostNames;
using kivo::cli::ValidHostName;

// Small, so that an input near the limit still runs quickly.
constexpr size_t kLimit = 4096;

void CheckFoldsBack(const std::vector<std::string>& names) {
  const std::string folded = FoldHostNames(names);
  std::vector<std::string> back;
  std::string error;
  FUZZ_CHECK(ExpandHostRanges(folded, &back, &error, names.size()), "fold gave \"%s\": %s", folded.c_str(),
             error.c_str());
  FUZZ_CHECK(std::set<std::string>(back.begin(), back.end()) == std::set<std::string>(names.begin(), names.end()),
             "\"%s\" expands to other names", folded.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> names;
  std::string error;
  if (ExpandHostRanges(text, &names, &error, kLimit)) {
    FUZZ_CHECK(!names.empty() && names.size() <= kLimit, "%zu names", names.size());
    std::set<std::string> distinct;
    for (const std::string& n : names) {
      std::string why;
      FUZZ_CHECK(ValidHostName(n, &why), "\"%s\" came out: %s", n.c_str(), why.c_str());
      FUZZ_CHECK(distinct.insert(n).second, "\"%s\" came out twice", n.c_str());
    }
    CheckFoldsBack(names);
  } else {
    FUZZ_CHECK(names.empty(), "a refused text left %zu names", names.size());
    FUZZ_CHECK(error.find("bad host range") == 0, "message: %s", error.c_str());
  }

  std::vector<std::string> lines;
  std::set<std::string> seen;
  size_t start = 0;
  while (start <= text.size() && lines.size() < kLimit) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (ValidHostName(line, nullptr) && seen.insert(line).second) lines.push_back(line);
    start = end + 1;
  }
  if (!lines.empty()) CheckFoldsBack(lines);
  return 0;
}
