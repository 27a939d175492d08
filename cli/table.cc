// Rendering kivo's text tables.
#include "table.h"

#include <algorithm>

#include "format.h"

namespace kivo::cli {
namespace {

// Display width of UTF-8 text: one column per code point (no wide glyphs in
// what kivo prints apart from names, where this is close enough).
size_t Width(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::string Table::Render() const {
  // Cells carry names from other applications: escaped, so that none can
  // start a line of its own or move the cursor.
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : rows_) {
    rows.emplace_back();
    for (const std::string& cell : row) rows.back().push_back(Printable(cell));
  }
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out += std::string(widths[i] - Width(row[i]) + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

std::string KeyValues(const std::vector<std::pair<std::string, std::string>>& pairs) {
  size_t width = 0;
  for (const auto& p : pairs) width = std::max(width, Width(p.first));
  std::string out;
  for (const auto& p : pairs) {
    out += p.first + std::string(width - Width(p.first) + 2, ' ') + Printable(p.second) + '\n';
  }
  return out;
}

}  // namespace kivo::cli
