#pragma once

#include <array>
#include <string_view>

#include "tuning/pitch_class_set.hpp"

namespace kvd {

// A maqam the window offers by name, with the quarter-flats it sets.
struct MaqamPreset {
  std::string_view name;
  PitchClassSet flats;
};

inline constexpr std::array<MaqamPreset, 6> MAQAM_PRESETS{{
    {"rast", PitchClassSet::of({4, 11})},
    {"bayat", PitchClassSet::of({4})},
    {"saba", PitchClassSet::of({4})},
    {"hijaz", {}},
    {"kurd", {}},
    {"nahawand", {}},
}};

}  // namespace kvd
