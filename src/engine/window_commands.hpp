#pragma once

#include <array>
#include <string>
#include <string_view>

#include "engine/bridge.hpp"
#include "engine/pitch_class_set.hpp"

namespace kvd {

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

// The window's commands as the engine carries them out. None of them waits on
// a MIDI system, the network or the disk.
Status get_status(Bridge& bridge);
void nudge_transpose(Bridge& bridge, int delta);
void reset_transpose(Bridge& bridge);
// False for a name that is not a preset.
bool set_maqam(Bridge& bridge, std::string_view name);
// Remembers the choice, clears Status.keyboard and asks the keyboard worker to
// let the open keyboard go; its next scan connects the choice.
void select_keyboard(Bridge& bridge, std::string name);

}  // namespace kvd
