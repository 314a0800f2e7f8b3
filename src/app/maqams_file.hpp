#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "engine/maqam_book.hpp"

namespace kvd {

// The player's own maqams kept from one run to the next: maqams.json in the
// settings' folder, holding own_maqams_file_text's record.

// Where it is: beside settings_file_path(), or why there is no place.
Result<std::filesystem::path> maqams_file_path();

// What reading the file gave: the maqams to start with and, when the file was
// there but could not be used, the one log line that says so.
struct LoadedMaqams {
  OwnMaqams maqams;
  std::optional<std::string> problem;
};

// No file: none and no problem. An unreadable or damaged file (anything
// read_own_maqams refuses, a built-in's name included): none, and a problem
// naming the file; the file is left as it is.
LoadedMaqams read_maqams_file(const std::filesystem::path& file);

// Writes the record as write_settings_file writes its own: the file is at
// every moment either the old record or the whole new one.
Result<void> write_maqams_file(const std::filesystem::path& file, const OwnMaqams& maqams);

}  // namespace kvd
