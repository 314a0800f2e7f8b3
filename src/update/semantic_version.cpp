/*
 * Parses version text strictly into numbers and pre-release identifiers, and orders two parsed
 * versions. Parsing peels off an optional "v", then the build part, then the pre-release, and what
 * remains must be three numbers; any malformed piece gives nullopt. The ordering relies on that
 * validation, since it compares numeric identifiers as strings without converting them.
 */
#include "update/semantic_version.hpp"

#include <algorithm>
#include <cstddef>

namespace kvd {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// A numeric part: digits only, no leading zero unless it is "0", no overflow.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161 a next digit
    // 5 still fits, giving exactly UINT64_MAX, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Splits on '.', keeping empty pieces so that "1..2" and "rc." are caught.
std::vector<std::string_view> split_dots(std::string_view s) {
  // The result has at least one piece: empty text gives a single empty one, which the callers then
  // reject.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// With numeric_strict, "01" is refused but "0" and "0a" pass. Pre-releases use it because they are
// compared; build identifiers may have leading zeros.
bool valid_identifiers(const std::vector<std::string_view>& ids, bool numeric_strict) {
  for (std::string_view id : ids) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    if (numeric_strict && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = all_digits(a);
  const bool b_num = all_digits(b);
  // Comparing lengths first puts "9" before "10" and works for digit strings too long for any
  // integer type.
  if (a_num && b_num) {
    // Validated identifiers have no leading zeros: the longer one is larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);

  std::string_view build;
  // The build part is cut off first because it may itself contain '-': in "1.2.0+a-b" the dash
  // must not start a pre-release. It is checked and then dropped, so it plays no part in ordering.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    build = text.substr(plus + 1);
    text = text.substr(0, plus);
    if (!valid_identifiers(split_dots(build), false)) return std::nullopt;
  }
  std::string_view pre;
  bool has_pre = false;
  // Only the first dash separates; later ones belong to the identifiers, as in "1.0.0-rc-1".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    // Remembers the dash even when nothing follows it, so "1.0.0-" fails on its empty identifier
    // instead of passing as a release.
    has_pre = true;
  }

  const auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  SemanticVersion v;
  const auto major = parse_number(core[0]);
  const auto minor = parse_number(core[1]);
  const auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;

  if (has_pre) {
    const auto ids = split_dots(pre);
    if (!valid_identifiers(ids, true)) return std::nullopt;
    for (std::string_view id : ids) v.prerelease.emplace_back(id);
  }
  return v;
}

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // True ranks above false, so the side without identifiers is the greater one, and two releases
    // are equal.
    return a.prerelease.empty() <=> b.prerelease.empty();
  }
  const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  }
  // All shared identifiers are equal here, so the longer list wins: "rc" comes before "rc.1".
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace kvd
