/*
 * Turns maqams into JSON and back, refusing a bad record instead of repairing it, apart from
 * rounding offsets and merging repeated flats. Reading goes from read_own_maqams, which checks the
 * list as a whole, through maqam_from_json for each record, to the helpers for the name, the flags
 * and the two rows. The first Failure met ends the read, so no partial result comes back. Writing
 * builds each record in maqam_json, under the keys the reader looks up.
 */
#include "tuning/maqam.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tuning/plain_text.hpp"

namespace kvd {
namespace {

Result<CentsRow> row_from_json(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  const Failure wrong{std::string(key) + " is not 12 numbers from -100 to 100"};
  if (it == record.end() || !it->is_array() || it->size() != 12) return wrong;
  CentsRow row{};
  for (std::size_t pc = 0; pc < 12; ++pc) {
    const nlohmann::json& value = (*it)[pc];
    if (!value.is_number()) return wrong;
    const double cents = value.get<double>();
    // The negated <= also refuses NaN, which compares false with everything. The limit is tested
    // before rounding, so 100.04 fails although it would round to 100.0.
    if (!(std::abs(cents) <= CENTS_LIMIT)) return wrong;
    row[pc] = to_tenth_cent(cents);
  }
  return row;
}

Result<PitchClassSet> flats_from_json(const nlohmann::json& record) {
  const auto it = record.find("flats");
  const Failure wrong{"flats is not a list of pitch classes 0 to 11"};
  if (it == record.end() || !it->is_array() || it->size() > 12) return wrong;
  PitchClassSet flats;
  for (const nlohmann::json& value : *it) {
    if (!value.is_number_integer()) return wrong;
    const auto pc = value.get<std::int64_t>();
    // This has to come before the narrowing cast, which would turn 256 into 0, and before insert,
    // which would fold 12 to 0. An unsigned value too large for int64 has become negative by now
    // and is refused too.
    if (pc < 0 || pc > 11) return wrong;
    flats.insert(static_cast<std::uint8_t>(pc));
  }
  return flats;
}

nlohmann::ordered_json row_json(const CentsRow& row) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const double cents : row) list.push_back(cents);
  return list;
}

}  // namespace

Result<void> check_maqam_name(std::string_view name) {
  const auto characters = plain_text_characters(name, Breaks::None);
  // Breaks::None refuses tabs and line ends as well. The count is of code points, not bytes, so a
  // two-byte é uses up one of the 40.
  if (!characters) return Failure{"the name is not text without control characters"};
  if (*characters == 0 || *characters > MAQAM_NAME_LIMIT) {
    return Failure{"the name is not 1 to 40 characters long"};
  }
  return {};
}

Result<Maqam> maqam_from_json(const nlohmann::json& record) {
  if (!record.is_object()) return Failure{"not a JSON object"};
  const auto name = record.find("name");
  if (name == record.end() || !name->is_string()) return Failure{"the name is not a string"};
  Maqam maqam;
  maqam.name = name->get<std::string>();
  if (auto checked = check_maqam_name(maqam.name); !checked.ok()) return checked.failure();
  auto flats = flats_from_json(record);
  if (!flats.ok()) return flats.failure();
  maqam.flats = flats.value();
  auto natural = row_from_json(record, "natural");
  if (!natural.ok()) return natural.failure();
  maqam.natural = natural.value();
  auto flat = row_from_json(record, "flat");
  if (!flat.ok()) return flat.failure();
  maqam.flat = flat.value();
  return maqam;
}

nlohmann::ordered_json maqam_json(const Maqam& maqam, std::optional<bool> builtin) {
  nlohmann::ordered_json record;
  record["name"] = maqam.name;
  if (builtin) record["builtin"] = *builtin;
  nlohmann::ordered_json flats = nlohmann::ordered_json::array();
  maqam.flats.for_each([&](std::uint8_t pc) { flats.push_back(pc); });
  record["flats"] = std::move(flats);
  record["natural"] = row_json(maqam.natural);
  record["flat"] = row_json(maqam.flat);
  return record;
}

std::string own_maqams_file_text(const std::vector<Maqam>& maqams) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Maqam& maqam : maqams) list.push_back(maqam_json(maqam));
  nlohmann::ordered_json file;
  file["maqams"] = std::move(list);
  // dump throws on a string that is not UTF-8, so names must have passed check_maqam_name before
  // they get here.
  return file.dump(1) + "\n";
}

Result<std::vector<Maqam>> read_own_maqams(std::string_view text,
                                           std::span<const std::string_view> reserved) {
  // The final false turns off exceptions: malformed text gives a discarded value, tested next.
  const nlohmann::json file = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (file.is_discarded()) return Failure{"not JSON"};
  const auto list = file.is_object() ? file.find("maqams") : file.end();
  if (list == file.end() || !list->is_array()) return Failure{"no list of maqams"};
  if (list->size() > OWN_MAQAM_LIMIT) return Failure{"more than 64 maqams"};
  std::vector<Maqam> maqams;
  for (const nlohmann::json& record : *list) {
    auto maqam = maqam_from_json(record);
    if (!maqam.ok()) {
      // Each earlier record was accepted and appended, so size() + 1 is this one's position
      // counted from 1.
      return Failure{"maqam " + std::to_string(maqams.size() + 1) + ": " +
                     maqam.failure().description};
    }
    const std::string& name = maqam.value().name;
    if (std::find(reserved.begin(), reserved.end(), name) != reserved.end()) {
      return Failure{"maqam " + std::to_string(maqams.size() + 1) + " has a built-in's name"};
    }
    if (std::any_of(maqams.begin(), maqams.end(), [&](const Maqam& m) { return m.name == name; })) {
      return Failure{"the name " + name + " is there twice"};
    }
    // The move ends the use of name, which refers into this value.
    maqams.push_back(std::move(maqam).value());
  }
  return maqams;
}

}  // namespace kvd
