#include "midi/keyboard_choice.hpp"

#include "midi/unicode_lower.hpp"

namespace kvd {
namespace {

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

bool is_keyboard_candidate(std::string_view name) {
  const std::string lower = unicode_lower(name);
  for (std::string_view word : EXCLUDED_PORT_WORDS) {
    if (contains(lower, word)) return false;
  }
  return true;
}

std::vector<std::string> keyboard_candidates(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (is_keyboard_candidate(name)) out.push_back(name);
  }
  return out;
}

std::optional<std::string> choose_keyboard(const std::vector<std::string>& candidates,
                                           const std::optional<std::string>& preferred) {
  std::vector<std::string> lower;
  lower.reserve(candidates.size());
  for (const auto& name : candidates) lower.push_back(unicode_lower(name));

  if (preferred) {
    const std::string wanted = unicode_lower(*preferred);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (contains(lower[i], wanted)) return candidates[i];
    }
    return std::nullopt;
  }
  if (candidates.size() == 1) return candidates.front();
  for (std::string_view word : PREFERRED_KEYBOARD_WORDS) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (contains(lower[i], word) && !contains(lower[i], "midiin") &&
          !contains(lower[i], "midiout")) {
        return candidates[i];
      }
    }
  }
  return std::nullopt;
}

}  // namespace kvd
