/*
 * Filters listed ports down to possible keyboards and picks one to connect, keeping no state
 * between calls. Names match as lower-cased substrings, so the word tables must be lower case.
 * choose_keyboard does not apply the exclusions itself; callers pass it the filtered list.
 */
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

std::vector<PortEntry> keyboard_candidates(std::vector<PortEntry> entries) {
  std::erase_if(entries, [](const PortEntry& e) { return !is_keyboard_candidate(e.name); });
  return entries;
}

std::optional<std::string> choose_keyboard(const std::vector<PortEntry>& candidates,
                                           const std::optional<std::string>& preferred) {
  if (preferred) {
    const std::string wanted = unicode_lower(*preferred);
    for (const auto& c : candidates) {
      if (contains(unicode_lower(c.name), wanted)) return c.name;
    }
    // An unmatched choice connects nothing rather than falling back to the automatic pick.
    return std::nullopt;
  }

  // Another program's output is never taken for the keyboard unasked.
  std::vector<const PortEntry*> own_accord;
  for (const auto& c : candidates) {
    if (c.auto_pick == AutoPick::Allowed) own_accord.push_back(&c);
  }
  // A sole port wins whatever its name, even one saying "midiin".
  if (own_accord.size() == 1) return own_accord.front()->name;
  std::vector<std::string> lower;
  lower.reserve(own_accord.size());
  for (const PortEntry* c : own_accord) lower.push_back(unicode_lower(c->name));
  // Words outrank listing order: with "Yamaha" listed before "Korg Pa4X", "pa4" is tried before
  // "yamaha", so the second port wins.
  for (std::string_view word : PREFERRED_KEYBOARD_WORDS) {
    for (std::size_t i = 0; i < own_accord.size(); ++i) {
      if (contains(lower[i], word) && !contains(lower[i], "midiin") &&
          !contains(lower[i], "midiout")) {
        return own_accord[i]->name;
      }
    }
  }
  return std::nullopt;
}

}  // namespace kvd
