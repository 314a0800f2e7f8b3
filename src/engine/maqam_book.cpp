/*
 * Looks maqams up by exact name, builds the next list of the player's own without touching the
 * current one, and turns lists and tunings into JSON text. Built-ins are made into full maqams
 * only when asked for, since their flat row depends on the depth of the moment. No state is kept
 * here: callers pass in the list and depth.
 */
#include "engine/maqam_book.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace kvd {

const MaqamPreset* preset_named(std::string_view name) {
  const auto preset = std::find_if(MAQAM_PRESETS.begin(), MAQAM_PRESETS.end(),
                                   [&](const MaqamPreset& p) { return p.name == name; });
  return preset == MAQAM_PRESETS.end() ? nullptr : &*preset;
}

Maqam builtin_maqam(const MaqamPreset& preset, int depth) {
  Maqam maqam;
  maqam.name = std::string(preset.name);
  maqam.flats = preset.flats;
  // All twelve entries are filled, not just the preset's flags, so a pitch class flagged later
  // also drops by `depth`: 50 gives -50.0 cents.
  maqam.flat.fill(-static_cast<double>(depth));
  return maqam;
}

// The pointer aims into `own` and lasts only as long as that vector stays unchanged.
const Maqam* own_named(const OwnMaqams& own, std::string_view name) {
  const auto it =
      std::find_if(own.begin(), own.end(), [&](const Maqam& m) { return m.name == name; });
  return it == own.end() ? nullptr : &*it;
}

Result<OwnMaqams> with_saved(const OwnMaqams& own, Maqam maqam) {
  if (preset_named(maqam.name)) return Failure{maqam.name + " is the name of a built-in maqam"};
  OwnMaqams next = own;
  // Replacing comes before the limit check, so a full list still accepts a new version of a maqam
  // it holds.
  if (const auto it = std::find_if(next.begin(), next.end(),
                                   [&](const Maqam& m) { return m.name == maqam.name; });
      it != next.end()) {
    *it = std::move(maqam);
    return next;
  }
  if (next.size() >= OWN_MAQAM_LIMIT) {
    return Failure{"there are " + std::to_string(OWN_MAQAM_LIMIT) + " maqams of your own already"};
  }
  next.push_back(std::move(maqam));
  return next;
}

std::vector<ListedMaqam> list_maqams(const OwnMaqams& own, int depth) {
  std::vector<ListedMaqam> list;
  list.reserve(MAQAM_PRESETS.size() + own.size());
  for (const MaqamPreset& preset : MAQAM_PRESETS)
    list.push_back({builtin_maqam(preset, depth), true});
  for (const Maqam& maqam : own) list.push_back({maqam, false});
  return list;
}

std::string maqams_json(const std::vector<ListedMaqam>& maqams) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ListedMaqam& m : maqams) list.push_back(maqam_json(m.maqam, m.builtin));
  // Invalid UTF-8 in a name becomes a replacement character; the default handler would throw.
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string tuning_json(const TuningNow& tuning) {
  nlohmann::ordered_json record;
  record["maqam"] = tuning.maqam ? nlohmann::ordered_json(*tuning.maqam) : nullptr;
  nlohmann::ordered_json cents = nlohmann::ordered_json::array();
  // Tenths become cents again: -500 is written as -50.0.
  for (const double c : cents_of(tuning.cents)) cents.push_back(c);
  record["cents"] = std::move(cents);
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kvd
