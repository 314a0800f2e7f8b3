/*
 * Keeps the player's own maqams in a JSON file next to the settings. Reading ends in one of three
 * ways: no file, a file that cannot be used, or maqams; the caller can start with the result in
 * each case.
 */
#include "app/maqams_file.hpp"

#include <array>
#include <string_view>

#include "app/settings_file.hpp"

namespace kvd {
namespace {

// 64 maqams of some 300 bytes each: anything far larger is not the file.
constexpr std::size_t LARGEST_FILE = 1024 * 1024;

// Built at compile time from MAQAM_PRESETS, so a new preset's name is reserved without a second
// list to maintain.
constexpr std::array<std::string_view, MAQAM_PRESETS.size()> builtin_names() {
  std::array<std::string_view, MAQAM_PRESETS.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = MAQAM_PRESETS[i].name;
  return names;
}

}  // namespace

Result<std::filesystem::path> maqams_file_path() {
  Result<std::filesystem::path> settings = settings_file_path();
  if (!settings.ok()) return settings.failure();
  // Only the folder is taken over: a settings path of /a/b.json gives /a/maqams.json.
  return settings.value().parent_path() / "maqams.json";
}

LoadedMaqams read_maqams_file(const std::filesystem::path& file) {
  const auto unusable = [&file](const std::string& what) {
    return LoadedMaqams{{},
                        "maqams file " + path_to_utf8(file) + " " + what +
                            " - starting without your own maqams; saving one replaces the file"};
  };
  const Result<std::optional<std::string>> text = read_kept_text(file, LARGEST_FILE);
  if (!text.ok()) return unusable(text.failure().description);
  // A successful read without text means there is no file, which is no problem to report.
  if (!text.value()) return {};
  static constexpr auto RESERVED = builtin_names();
  Result<OwnMaqams> maqams = read_own_maqams(*text.value(), RESERVED);
  if (!maqams.ok()) return unusable("is damaged (" + maqams.failure().description + ")");
  return {std::move(maqams).value(), std::nullopt};
}

Result<void> write_maqams_file(const std::filesystem::path& file, const OwnMaqams& maqams) {
  return write_kept_file(file, own_maqams_file_text(maqams));
}

}  // namespace kvd
