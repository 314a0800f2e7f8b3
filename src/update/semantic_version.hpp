#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvd {

// MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]. Build metadata is read and dropped:
// it takes no part in ordering.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers, empty for a release
};

// Accepts one leading "v" or "V" ("v1.2.0"); anything else that is not a
// semantic version (missing parts, leading zeros, numbers that overflow, empty
// identifiers, stray characters) gives nullopt.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: the three numbers, then a release ranks above its pre-releases,
// then the pre-release identifiers one by one (numeric ones compare as numbers
// and rank below alphanumeric ones; a longer list ranks higher when all before
// are equal).
std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
inline bool operator==(const SemanticVersion& a, const SemanticVersion& b) {
  return (a <=> b) == 0;
}

}  // namespace kvd
