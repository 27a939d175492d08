// Host ranges: the compact way administrators name many machines at once,
// "bmc[001-250].lab.example", "rack[1-4]-bmc[01-40]", "node[1-3,7,10-12]",
// several items separated by commas outside brackets. A bracket holds
// numbers and number ranges; several brackets in one item give every
// combination, the rightmost changing fastest. A range is zero-padded to the
// width its lower bound is written with ([08-10] gives 08, 09, 10; [8-10]
// gives 8, 9, 10).
//
// Every name that comes out is a plain host name or IPv4 address (letters,
// digits, '-', '.', '_'), so that a name taken from a command line or a file
// can never carry '/', a control character or shell text into a file name,
// a URL or a terminal. IPv6 addresses cannot be written in a range (their
// brackets and colons would be read as range syntax); give them as URLs.
//
// This file depends on nothing but the standard library, so that the fuzz
// target and the unit test take it alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::cli {

// The most names one text may expand to; checked before anything is
// expanded, so "n[1-9999999999]" costs nothing.
constexpr size_t kHostRangeLimit = 100000;

// Expands text (items separated by commas) into *names, appended in order,
// duplicates dropped (the first kept). False with *error (which quotes the
// text and points at the place) when the text is refused; *names is then
// unchanged.
bool ExpandHostRanges(std::string_view text, std::vector<std::string>* names, std::string* error,
                      size_t limit = kHostRangeLimit);

// Whether name is a host name or IPv4 address kivo accepts; when not, *why
// says what is wrong with it.
bool ValidHostName(std::string_view name, std::string* why);

// A short range text for names (for collated output: bmc[001-003,005].lab):
// ExpandHostRanges(FoldHostNames(x)) gives the names of x again (as a set).
// The names are expected to be valid host names.
std::string FoldHostNames(const std::vector<std::string>& names);

}  // namespace kivo::cli
