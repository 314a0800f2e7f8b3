#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tuning/cents_row.hpp"
#include "tuning/pitch_class_set.hpp"

namespace kvd {

// A maqam as Korvanda plays it: the pitch classes it flags quarter-flat, and
// how each pitch class sounds while it is not flagged (natural) and while it
// is (flat), in cents from 12-TET. A flagged pitch class with a positive flat
// offset sounds half-sharp; the flag keeps its name.
struct Maqam {
  std::string name;
  PitchClassSet flats;
  CentsRow natural{};
  CentsRow flat{};
  friend bool operator==(const Maqam&, const Maqam&) = default;
};

// How each pitch class sounds with `flags` flagged.
inline CentsRow sounding(const Maqam& maqam, PitchClassSet flags) {
  CentsRow row{};
  for (std::uint8_t pc = 0; pc < 12; ++pc)
    row[pc] = flags.contains(pc) ? maqam.flat[pc] : maqam.natural[pc];
  return row;
}

// How many maqams of their own a player may keep, and how long their names
// may be, in characters.
inline constexpr std::size_t OWN_MAQAM_LIMIT = 64;
inline constexpr std::size_t MAQAM_NAME_LIMIT = 40;

// A name of 1 to 40 characters of UTF-8 text with no control characters.
Result<void> check_maqam_name(std::string_view name);

// The record a window sends or a file holds, {"name", "flats", "natural",
// "flat"}, checked strictly (a name as above, flats as whole numbers 0..11,
// rows of 12 numbers from -100 to +100) and its offsets kept to tenths of a
// cent. The failure says what is wrong.
Result<Maqam> maqam_from_json(const nlohmann::json& record);

// The record as JSON, with "builtin" after the name when `builtin` is set.
nlohmann::ordered_json maqam_json(const Maqam& maqam, std::optional<bool> builtin = std::nullopt);

// The player's maqams as kept in their file, {"maqams": [record...]}, and
// read back from it: every record as maqam_from_json takes it, at most
// OWN_MAQAM_LIMIT of them, no name twice and none of `reserved` (the
// built-ins' names).
std::string own_maqams_file_text(const std::vector<Maqam>& maqams);
Result<std::vector<Maqam>> read_own_maqams(std::string_view text,
                                           std::span<const std::string_view> reserved);

}  // namespace kvd
