// Host ranges as administrators write them, the ones kivo refuses (with
// where), the limit checked before anything is expanded, and folding a list
// of names back into a range text that expands to the same names.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "host_range.h"

namespace kivo::cli {
namespace {

std::vector<std::string> Expand(const std::string& text) {
  std::vector<std::string> names;
  std::string error;
  EXPECT_TRUE(ExpandHostRanges(text, &names, &error)) << text << ": " << error;
  return names;
}

TEST(HostRange, Expands) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  } const kCases[] = {
      {"web01", {"web01"}},
      {"bmc[001-003].lab", {"bmc001.lab", "bmc002.lab", "bmc003.lab"}},
      {"n[8-10]", {"n8", "n9", "n10"}},
      {"n[08-10]", {"n08", "n09", "n10"}},
      {"n[1-3,7,10-11]", {"n1", "n2", "n3", "n7", "n10", "n11"}},
      {"r[1-2]-b[01-02]", {"r1-b01", "r1-b02", "r2-b01", "r2-b02"}},  // rightmost fastest
      {" a.example , b[1-2].example ", {"a.example", "b1.example", "b2.example"}},
      {"n[3,1-3],n1", {"n3", "n1", "n2"}},  // duplicates dropped, first kept
      {"10.0.0.[1-2]", {"10.0.0.1", "10.0.0.2"}},
      {"[1-2]x_y", {"1x_y", "2x_y"}},
      {"n[007]", {"n007"}},
      {"n[9999999998-9999999999]", {"n9999999998", "n9999999999"}},
  };
  for (const Case& c : kCases) EXPECT_EQ(Expand(c.text), c.names) << c.text;
}

TEST(HostRange, RefusesWithTheTextAndThePlace) {
  struct Case {
    const char* text;
    const char* words;
    size_t column;  // 1-based, as the message says it
  } const kCases[] = {
      {"bmc[001-250.lab", "not closed", 4},
      {"n[1-[2]]", "nested", 5},
      {"a,,b", "empty item", 3},
      {"a,", "empty item", 3},
      {"n[5-1]", "backwards", 5},
      {"n[1-x]", "not a number", 5},
      {"n[]", "empty brackets", 3},
      {"n[12345678901]", "more than 10 digits", 3},
      {"n]", "without '['", 2},
      {"a/b", "only letters", 2},
      {"a;rm -rf", "only letters", 2},
      {"a\x1b[2J", "only letters", 2},
      {"-rf", "cannot start", 1},
      {"fe80::1", "IPv6", 5},
      {"[::1]", "IPv6", 2},
      {"n[1-99999]x[1-99999]", "more than 100000", 1},
      {"n[1-9999999999]", "more than 100000", 1},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> names = {"kept"};
    std::string error;
    EXPECT_FALSE(ExpandHostRanges(c.text, &names, &error)) << c.text;
    EXPECT_EQ(names, std::vector<std::string>{"kept"}) << c.text;
    EXPECT_NE(error.find(c.words), std::string::npos) << c.text << ": " << error;
    EXPECT_NE(error.find("(character " + std::to_string(c.column) + ")"), std::string::npos) << error;
    // The text shows on one line with nothing a terminal would act on, and
    // the caret stands under the place.
    EXPECT_EQ(error.find('\x1b'), std::string::npos) << error;
    const size_t caret = error.rfind('^');
    const size_t lineStart = error.rfind('\n', caret) + 1;
    EXPECT_EQ(caret - lineStart - 2 + 1, c.column) << error;
  }
}

TEST(HostRange, LimitCountsAcrossItemsBeforeExpanding) {
  std::vector<std::string> names;
  std::string error;
  EXPECT_TRUE(ExpandHostRanges("a[1-5],b[1-5]", &names, &error, 10));
  EXPECT_EQ(names.size(), 10u);
  names.clear();
  EXPECT_FALSE(ExpandHostRanges("a[1-5],b[1-6]", &names, &error, 10));
  EXPECT_TRUE(names.empty());
}

TEST(HostRange, FoldsIntoRangesThatExpandToTheSameNames) {
  struct Case {
    std::vector<std::string> names;
    const char* folded;
  } const kCases[] = {
      {{"bmc001.lab", "bmc002.lab", "bmc003.lab", "bmc005.lab"}, "bmc[001-003,005].lab"},
      {{"n8", "n9", "n10"}, "n[8-10]"},
      {{"n08", "n09", "n10"}, "n[08-10]"},
      {{"n1", "n01"}, "n1,n01"},
      {{"r1-b01", "r1-b02", "r2-b01", "r2-b02"}, "r[1-2]-b[01-02]"},
      {{"web", "db1"}, "web,db1"},
      {{"10.0.0.1", "10.0.0.2", "10.0.1.1"}, "10.0.0.[1-2],10.0.1.1"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FoldHostNames(c.names), c.folded);
    const std::vector<std::string> back = Expand(FoldHostNames(c.names));
    EXPECT_EQ(std::set<std::string>(back.begin(), back.end()), std::set<std::string>(c.names.begin(), c.names.end()))
        << c.folded;
  }
  // A large rack folds short and back.
  const std::vector<std::string> rack = Expand("rack[1-4]-bmc[01-40].lab,spare[1-3]");
  EXPECT_EQ(FoldHostNames(rack), "rack[1-4]-bmc[01-40].lab,spare[1-3]");
}

TEST(HostRange, ValidHostNames) {
  for (const char* good : {"a", "bmc-01.lab.example", "10.1.2.3", "x_y"}) EXPECT_TRUE(ValidHostName(good, nullptr));
  for (const char* bad : {"", "-x", ".x", "a/b", "a b", "::1", "a\n"}) EXPECT_FALSE(ValidHostName(bad, nullptr)) << bad;
  EXPECT_FALSE(ValidHostName(std::string(254, 'a'), nullptr));
}

}  // namespace
}  // namespace kivo::cli
