#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "tuning/cents_row.hpp"
#include "tuning/maqam.hpp"
#include "tuning/pitch_class_set.hpp"

namespace kvd {

// An offset per pitch class (0 = C) in tenths of a cent from 12-TET: the
// key path's integer form of a CentsRow, so that a key's tuning takes no trip
// through floating point.
using TenthsRow = std::array<std::int16_t, 12>;

inline TenthsRow tenths_of(const CentsRow& cents) {
  TenthsRow row{};
  for (std::size_t pc = 0; pc < 12; ++pc) {
    row[pc] = static_cast<std::int16_t>(std::lround(cents[pc] * 10.0));
  }
  return row;
}

inline CentsRow cents_of(const TenthsRow& tenths) {
  CentsRow row{};
  for (std::size_t pc = 0; pc < 12; ++pc) row[pc] = tenths[pc] / 10.0;
  return row;
}

// A whole number of cents, rounded half away from zero: what the "note"
// event shows of a key's tuning.
constexpr int whole_cents(int tenths) { return (tenths >= 0 ? tenths + 5 : tenths - 5) / 10; }

// The rows of the maqam in use as the key path reads them: how each pitch
// class sounds while it is not flagged and while it is.
struct KeyTuning {
  TenthsRow natural{};
  TenthsRow flat{};

  // No maqam of the player's own: nothing moves but a flagged pitch class,
  // `depth` cents down.
  static constexpr KeyTuning following_depth(int depth) {
    KeyTuning t;
    for (std::int16_t& f : t.flat) f = static_cast<std::int16_t>(-10 * depth);
    return t;
  }
  static KeyTuning of(const Maqam& maqam) {
    return {tenths_of(maqam.natural), tenths_of(maqam.flat)};
  }

  // A key's tuning, by its pitch class as pressed.
  int tenths_for_key(int key, PitchClassSet flags) const {
    const auto pc = static_cast<std::uint8_t>(((key % 12) + 12) % 12);
    return flags.contains(pc) ? flat[pc] : natural[pc];
  }
  // How every pitch class sounds with `flags` flagged.
  TenthsRow sounding(PitchClassSet flags) const {
    TenthsRow row{};
    for (std::uint8_t pc = 0; pc < 12; ++pc) row[pc] = flags.contains(pc) ? flat[pc] : natural[pc];
    return row;
  }

  friend bool operator==(const KeyTuning&, const KeyTuning&) = default;
};

}  // namespace kvd
