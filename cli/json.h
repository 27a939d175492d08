// A small JSON value for kivo's --json output: objects keep the order their
// keys were set in, so the output of a command is stable from run to run and
// easy to read; numbers are unsigned 64-bit (every number kivo reports is a
// size, a handle, a code or a count); strings are UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kivo::cli::json {

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;
  Value(bool b) : kind_(Kind::kBool), bool_(b) {}
  Value(int n) : kind_(Kind::kNumber), number_(static_cast<uint64_t>(n)) {}
  Value(unsigned n) : kind_(Kind::kNumber), number_(n) {}
  Value(unsigned long n) : kind_(Kind::kNumber), number_(n) {}
  Value(unsigned long long n) : kind_(Kind::kNumber), number_(n) {}
  Value(std::string s) : kind_(Kind::kString), string_(std::move(s)) {}
  Value(const char* s) : kind_(Kind::kString), string_(s) {}

  static Value Object();
  static Value Array();

  Kind kind() const { return kind_; }

  // Objects: adds or replaces key (keeping its first position).
  Value& Set(const std::string& key, Value value);
  // Arrays: appends.
  Value& Push(Value value);

  // One line, no trailing newline.
  std::string Dump() const;

 private:
  void DumpTo(std::string* out) const;

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  uint64_t number_ = 0;
  std::string string_;
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

// s as a JSON string literal, quotes included.
std::string Quote(const std::string& s);

}  // namespace kivo::cli::json
