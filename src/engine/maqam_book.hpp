#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/key_tuning.hpp"
#include "engine/maqam_presets.hpp"
#include "tuning/maqam.hpp"

namespace kvd {

// The player's own maqams, in the order they were first saved. The engine
// keeps them as one value shared by pointer and replaced whole on a change,
// so that reading them under its lock is a pointer's copy.
using OwnMaqams = std::vector<Maqam>;

// The built-in of that exact name, or null.
const MaqamPreset* preset_named(std::string_view name);

// A built-in as a maqam: its flags, nothing moved while not flagged, and a
// flagged pitch class `depth` cents down.
Maqam builtin_maqam(const MaqamPreset& preset, int depth);

// One of the player's own by name, or null.
const Maqam* own_named(const OwnMaqams& own, std::string_view name);

// `own` with `maqam` saved: in the place of the one of that name, else last.
// Refused, with the reason for the log, for a built-in's name or a maqam
// beyond OWN_MAQAM_LIMIT.
Result<OwnMaqams> with_saved(const OwnMaqams& own, Maqam maqam);

// A maqam as the window lists it.
struct ListedMaqam {
  Maqam maqam;
  bool builtin = false;
  friend bool operator==(const ListedMaqam&, const ListedMaqam&) = default;
};

// The built-ins (in preset order, at that depth) then the player's own.
std::vector<ListedMaqam> list_maqams(const OwnMaqams& own, int depth);

// [{"name","builtin","flats","natural","flat"}...]: the record of
// get_maqams and the "maqams" event.
std::string maqams_json(const std::vector<ListedMaqam>& maqams);

// How each pitch class sounds now, and the maqam in use (none before one is
// chosen, or after the one in use was deleted).
struct TuningNow {
  std::optional<std::string> maqam;
  TenthsRow cents{};
  friend bool operator==(const TuningNow&, const TuningNow&) = default;
};

// {"maqam": name or null, "cents": [12 numbers]}: the record of get_tuning
// and the "tuning" event.
std::string tuning_json(const TuningNow& tuning);

}  // namespace kvd
