#pragma once

#include <cstdint>
#include <initializer_list>

namespace kvd {

// A set of pitch classes 0 (C) to 11 (B), kept as a bit mask so that it is
// always ascending and free of repeats, and copying it never allocates.
class PitchClassSet {
 public:
  constexpr PitchClassSet() = default;

  static constexpr PitchClassSet of(std::initializer_list<std::uint8_t> classes) {
    PitchClassSet set;
    for (std::uint8_t pc : classes) set.insert(pc);
    return set;
  }

  // Pitch classes outside 0..11 are folded into the octave.
  constexpr void insert(std::uint8_t pitch_class) {
    bits_ = static_cast<std::uint16_t>(bits_ | (1u << (pitch_class % 12)));
  }
  constexpr void erase(std::uint8_t pitch_class) {
    bits_ = static_cast<std::uint16_t>(bits_ & ~(1u << (pitch_class % 12)));
  }
  constexpr bool contains(std::uint8_t pitch_class) const {
    return pitch_class < 12 && (bits_ >> pitch_class & 1u) != 0;
  }
  constexpr void clear() { bits_ = 0; }
  constexpr bool empty() const { return bits_ == 0; }

  // Calls f with each member in ascending order.
  template <class F>
  constexpr void for_each(F&& f) const {
    for (std::uint8_t pc = 0; pc < 12; ++pc) {
      if (contains(pc)) f(pc);
    }
  }

  friend constexpr bool operator==(PitchClassSet, PitchClassSet) = default;

 private:
  std::uint16_t bits_ = 0;
};

}  // namespace kvd
