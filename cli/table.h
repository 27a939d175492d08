// Text tables for kivo's listings: columns padded to their widest cell,
// the last column left unpadded (names may be long). Cells and values are
// shown with their control characters escaped (Printable).
#pragma once

#include <string>
#include <vector>

namespace kivo::cli {

class Table {
 public:
  explicit Table(std::vector<std::string> headers) : rows_{std::move(headers)} {}
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  std::string Render() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// "key   value" lines with the keys padded to the widest.
std::string KeyValues(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace kivo::cli
