// Expanding and folding host ranges.
#include "host_range.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_set>

namespace kivo::cli {
namespace {

constexpr size_t kBoundDigits = 10;
constexpr size_t kNameMax = 253;

struct Span {
  uint64_t lo = 0;
  uint64_t hi = 0;
  size_t width = 0;  // zero-padded to this many digits; 0: as the number is
};

// One piece of an item: literal text, or a bracket's numbers.
struct Segment {
  std::string literal;
  std::vector<Span> spans;
  bool bracket = false;
};

bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// The text as it can be shown on one line: every byte one column, so the
// caret under it points at the right one.
std::string Shown(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) c = '?';
  }
  return out;
}

class Parser {
 public:
  Parser(std::string_view text, std::string* error) : text_(text), error_(error) {}

  bool Fail(size_t pos, const std::string& what) {
    if (error_ == nullptr) return false;
    // A long text is shown around the place.
    size_t from = 0;
    std::string_view shown = text_;
    if (text_.size() > 100) {
      from = pos > 40 ? pos - 40 : 0;
      shown = text_.substr(from, 80);
    }
    *error_ = "bad host range \"" + Shown(text_.substr(0, 100)) + (text_.size() > 100 ? "...\"" : "\"") + ": " + what +
              " (character " + std::to_string(pos + 1) + ")\n  " + Shown(shown) + "\n  " +
              std::string(pos - from, ' ') + "^";
    return false;
  }

  // Reads one item [begin, end) (already trimmed) into segments.
  bool Item(size_t begin, size_t end, std::vector<Segment>* segments) {
    if (begin == end) return Fail(begin, "empty item (two commas, or a comma at an end)");
    if (text_[begin] == '-' || text_[begin] == '.') {
      return Fail(begin, "a host name cannot start with '" + std::string(1, text_[begin]) + "'");
    }
    for (size_t i = begin; i < end;) {
      const char c = text_[i];
      if (c == '[') {
        Segment s;
        s.bracket = true;
        size_t close = i + 1;
        while (close < end && text_[close] != ']') {
          if (text_[close] == '[') return Fail(close, "brackets cannot be nested");
          ++close;
        }
        if (close >= end) return Fail(i, "'[' is not closed");
        if (!Numbers(i + 1, close, &s.spans)) return false;
        segments->push_back(std::move(s));
        i = close + 1;
        continue;
      }
      if (c == ']') return Fail(i, "']' without '['");
      if (c == ':') {
        return Fail(i, "a host name has no ':'; IPv6 addresses cannot be given in a range, give the "
                       "device's URL instead (http://[ADDRESS]:PORT/...)");
      }
      if (!HostChar(c)) return Fail(i, "a host name has only letters, digits, '-', '.' and '_'");
      if (segments->empty() || segments->back().bracket) segments->emplace_back();
      segments->back().literal += c;
      ++i;
    }
    return true;
  }

 private:
  // The inside of a bracket: "1-3,7,10-12".
  bool Numbers(size_t begin, size_t end, std::vector<Span>* spans) {
    if (begin == end) return Fail(begin, "empty brackets");
    size_t i = begin;
    while (true) {
      Span span;
      size_t digits = 0;
      if (!Number(&i, end, &span.lo, &digits)) return false;
      span.width = digits > 1 && text_[i - digits] == '0' ? digits : 0;
      span.hi = span.lo;
      if (i < end && text_[i] == '-') {
        ++i;
        size_t hiDigits = 0;
        const size_t hiAt = i;
        if (!Number(&i, end, &span.hi, &hiDigits)) return false;
        if (span.hi < span.lo) {
          return Fail(hiAt, "the range goes backwards (" + std::to_string(span.lo) + " to " + std::to_string(span.hi) +
                                ")");
        }
      }
      spans->push_back(span);
      if (i == end) return true;
      if (text_[i] != ',') return Fail(i, "a bracket holds numbers and ranges (N or N-M) separated by commas");
      ++i;
    }
  }

  bool Number(size_t* i, size_t end, uint64_t* value, size_t* digits) {
    const size_t start = *i;
    *value = 0;
    while (*i < end && Digit(text_[*i])) {
      if (*i - start == kBoundDigits) return Fail(start, "a bound has more than 10 digits");
      *value = *value * 10 + static_cast<uint64_t>(text_[*i] - '0');
      ++*i;
    }
    *digits = *i - start;
    if (*digits > 0) return true;
    if (*i < end && text_[*i] == ':') {
      return Fail(*i, "IPv6 addresses cannot be given in a range; give the device's URL instead "
                      "(http://[ADDRESS]:PORT/...)");
    }
    return Fail(*i, *i < end ? "not a number" : "a number is missing");
  }

  std::string_view text_;
  std::string* error_;
};

std::string Padded(uint64_t n, size_t width) {
  std::string s = std::to_string(n);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

// How many names segments give, saturated just past limit.
uint64_t CountOf(const std::vector<Segment>& segments, uint64_t limit) {
  uint64_t count = 1;
  for (const Segment& s : segments) {
    if (!s.bracket) continue;
    uint64_t here = 0;
    for (const Span& span : s.spans) {
      here += span.hi - span.lo + 1;  // at most 10^10 each: no overflow before the cap below
      if (here > limit) here = limit + 1;
    }
    count *= here;  // both at most limit + 1 (10^5): fits
    if (count > limit) count = limit + 1;
  }
  return count;
}

// Appends every name of segments, the rightmost bracket changing fastest:
// an odometer over the brackets' numbers (no recursion, so an item of many
// brackets costs no stack).
void Expand(const std::vector<Segment>& segments, std::vector<std::string>* out) {
  struct Wheel {
    const Segment* segment;
    size_t span = 0;
    uint64_t value = 0;
  };
  std::vector<Wheel> wheels;
  for (const Segment& s : segments) {
    if (s.bracket) wheels.push_back({&s, 0, s.spans[0].lo});
  }
  while (true) {
    std::string name;
    size_t w = 0;
    for (const Segment& s : segments) {
      if (!s.bracket) {
        name += s.literal;
      } else {
        name += Padded(wheels[w].value, s.spans[wheels[w].span].width);
        ++w;
      }
    }
    out->push_back(std::move(name));
    // Turn the rightmost wheel; carry to the left when it wraps.
    size_t i = wheels.size();
    while (i > 0) {
      Wheel& wheel = wheels[i - 1];
      const std::vector<Span>& spans = wheel.segment->spans;
      if (wheel.value < spans[wheel.span].hi) {
        ++wheel.value;
        break;
      }
      if (wheel.span + 1 < spans.size()) {
        ++wheel.span;
        wheel.value = spans[wheel.span].lo;
        break;
      }
      wheel.span = 0;
      wheel.value = spans[0].lo;
      --i;
    }
    if (i == 0) return;
  }
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool ValidHostName(std::string_view name, std::string* why) {
  auto fail = [&](const std::string& w) {
    if (why != nullptr) *why = w;
    return false;
  };
  if (name.empty()) return fail("the name is empty");
  if (name.size() > kNameMax) return fail("a host name has at most 253 characters");
  if (name[0] == '-' || name[0] == '.') return fail("a host name cannot start with '-' or '.'");
  for (char c : name) {
    if (c == ':') return fail("IPv6 addresses cannot be given as a host name; give the device's URL instead");
    if (!HostChar(c)) return fail("a host name has only letters, digits, '-', '.' and '_'");
  }
  return true;
}

bool ExpandHostRanges(std::string_view text, std::vector<std::string>* names, std::string* error, size_t limit) {
  Parser parser(text, error);
  std::vector<std::vector<Segment>> items;
  uint64_t total = 0;
  size_t start = 0;
  int depth = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] == '[') depth = 1;
    if (i < text.size() && text[i] == ']') depth = 0;
    if (i < text.size() && (text[i] != ',' || depth != 0)) continue;
    size_t b = start;
    size_t e = i;
    while (b < e && Space(text[b])) ++b;
    while (e > b && Space(text[e - 1])) --e;
    if (b == e && text.size() > 0 && items.empty() && i == text.size()) {
      return parser.Fail(b, "no host names");
    }
    items.emplace_back();
    if (!parser.Item(b, e, &items.back())) return false;
    total += CountOf(items.back(), limit);
    if (total > limit) {
      return parser.Fail(start, "gives more than " + std::to_string(limit) + " names");
    }
    start = i + 1;
  }
  std::vector<std::string> expanded;
  expanded.reserve(static_cast<size_t>(total));
  for (const std::vector<Segment>& item : items) Expand(item, &expanded);
  for (const std::string& name : expanded) {
    if (name.size() > kNameMax) return parser.Fail(0, "gives a name longer than 253 characters");
  }
  std::unordered_set<std::string> seen(names->begin(), names->end());
  for (std::string& name : expanded) {
    if (seen.insert(name).second) names->push_back(std::move(name));
  }
  return true;
}

namespace {

// A text split around its rightmost run of digits outside brackets.
struct Split {
  std::string before, digits, after;
};

bool SplitLastNumber(const std::string& text, Split* s) {
  int depth = 0;
  size_t end = std::string::npos;
  for (size_t i = text.size(); i-- > 0;) {
    const char c = text[i];
    if (c == ']') depth = 1;
    if (c == '[') depth = 0;
    if (depth == 0 && Digit(c) && c != '[') {
      end = i + 1;
      break;
    }
  }
  if (end == std::string::npos) return false;
  size_t begin = end;
  while (begin > 0 && Digit(text[begin - 1])) --begin;
  if (end - begin > kBoundDigits) return false;
  s->before = text.substr(0, begin);
  s->digits = text.substr(begin, end - begin);
  s->after = text.substr(end);
  return true;
}

// One folding step: texts equal but for their last number outside brackets
// become one text with a bracket there.
std::vector<std::string> FoldOnce(const std::vector<std::string>& texts) {
  struct Group {
    std::string before, after;
    size_t width = 0;  // digits of every member, zero-padded; 0: unpadded
    std::vector<uint64_t> numbers;
  };
  std::vector<Group> groups;
  std::map<std::tuple<std::string, std::string, size_t>, size_t> index;
  std::vector<std::pair<bool, size_t>> order;  // (a group?, group index or text index)
  std::vector<Split> splits(texts.size());
  std::vector<bool> numbered(texts.size());
  // Padded groups first: a number written with a leading zero sets the
  // width; a number of that many digits without one may join it.
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> widths;
  for (size_t i = 0; i < texts.size(); ++i) {
    numbered[i] = SplitLastNumber(texts[i], &splits[i]);
    const Split& s = splits[i];
    if (numbered[i] && s.digits.size() > 1 && s.digits[0] == '0') widths[{s.before, s.after}].push_back(s.digits.size());
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!numbered[i]) {
      order.push_back({false, i});
      continue;
    }
    const Split& s = splits[i];
    size_t width = 0;
    if (s.digits.size() > 1 && s.digits[0] == '0') {
      width = s.digits.size();
    } else {
      auto w = widths.find({s.before, s.after});
      if (w != widths.end() && std::find(w->second.begin(), w->second.end(), s.digits.size()) != w->second.end()) {
        width = s.digits.size();
      }
    }
    const auto key = std::make_tuple(s.before, s.after, width);
    auto found = index.find(key);
    if (found == index.end()) {
      found = index.emplace(key, groups.size()).first;
      groups.push_back({s.before, s.after, width, {}});
      order.push_back({true, found->second});
    }
    groups[found->second].numbers.push_back(std::stoull(s.digits));
  }
  std::vector<std::string> out;
  for (const auto& [isGroup, at] : order) {
    if (!isGroup) {
      out.push_back(texts[at]);
      continue;
    }
    Group& g = groups[at];
    std::sort(g.numbers.begin(), g.numbers.end());
    g.numbers.erase(std::unique(g.numbers.begin(), g.numbers.end()), g.numbers.end());
    if (g.numbers.size() == 1) {
      out.push_back(g.before + Padded(g.numbers[0], g.width) + g.after);
      continue;
    }
    std::string bracket;
    for (size_t i = 0; i < g.numbers.size();) {
      size_t j = i;
      while (j + 1 < g.numbers.size() && g.numbers[j + 1] == g.numbers[j] + 1) ++j;
      if (!bracket.empty()) bracket += ',';
      bracket += Padded(g.numbers[i], g.width);
      if (j > i) bracket += "-" + Padded(g.numbers[j], g.width);
      i = j + 1;
    }
    out.push_back(g.before + "[" + bracket + "]" + g.after);
  }
  return out;
}

}  // namespace

std::string FoldHostNames(const std::vector<std::string>& names) {
  std::vector<std::string> texts = names;
  // Each step folds one more number of the names, right to left; a name
  // has at most a few, so this ends quickly.
  for (size_t step = 0; step < 64; ++step) {
    std::vector<std::string> next = FoldOnce(texts);
    const bool same = next == texts;
    texts = std::move(next);
    if (same) break;
  }
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : ",") + t;
  return out;
}

}  // namespace kivo::cli
