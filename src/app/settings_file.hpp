#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "engine/sound_settings.hpp"

namespace kvd {

// The settings kept from one run to the next: one small file holding the
// settings_json record, {"output_mode":"single","flat_cents":50}, and, once
// the phone page has been turned on or given a key, "phone_page" (on or off)
// and "phone_key" (its 32 hex digits).

// The phone page: whether it is served, and the key in its address. An empty
// key is none yet; one is made when the page is first turned on.
struct PhonePageSettings {
  bool on = false;
  std::string key;
  friend bool operator==(const PhonePageSettings&, const PhonePageSettings&) = default;
};

// Everything the file keeps.
struct SettingsRecord {
  SoundSettings sound;
  PhonePageSettings phone_page;
  friend bool operator==(const SettingsRecord&, const SettingsRecord&) = default;
};

// A phone key as kept: exactly 32 lower-case hex digits.
bool valid_phone_key(std::string_view key);

// A variable of the environment (UTF-8), or nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// Linux: $XDG_CONFIG_HOME/korvanda/settings.json when XDG_CONFIG_HOME is an
// absolute path, else $HOME/.config/korvanda/settings.json. The failure says
// which variables are missing.
Result<std::string> xdg_settings_path(const EnvironmentLookup& environment);
// Windows: %APPDATA%\Korvanda\settings.json.
Result<std::string> appdata_settings_path(const EnvironmentLookup& environment);
// This system's choice of the two, from the process's environment.
Result<std::filesystem::path> settings_file_path();

// UTF-8 texts as file system paths and back (Windows' paths are UTF-16).
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// The record, strictly: a JSON object whose "output_mode" is "single", "mpe"
// or "mts" and whose "flat_cents" is a JSON integer from 1 to 99. Other keys
// are allowed (a later version may add some). The failure says what is wrong.
Result<SoundSettings> parse_settings(std::string_view text);

// The phone page's part of the record, leniently: a missing or odd
// "phone_page" is off, a missing or malformed "phone_key" is none, so a file
// from before the phone page reads as it always did.
PhonePageSettings parse_phone_page_settings(std::string_view text);

// The whole record as the file holds it: the sound settings, then the phone
// page's keys unless the page is off with no key.
std::string settings_record_json(const SettingsRecord& record);

// What reading the file gave: the settings to start with and, when the file
// was there but could not be used, the one log line that says so.
struct LoadedSettings {
  SoundSettings settings;
  std::optional<std::string> problem;
  PhonePageSettings phone_page;
};

// No file: the defaults and no problem. An unreadable or damaged file: the
// defaults and a problem naming the file; the file is left as it is.
LoadedSettings read_settings_file(const std::filesystem::path& file);

// Writes the record: the folder is made when missing, then the bytes go to a
// new file beside `file`, are flushed to disk and the new file takes the old
// one's place in one step, so the file is at every moment either the old
// record or the whole new one. On failure no stray file remains and the
// failure says what could not be done.
Result<void> write_settings_file(const std::filesystem::path& file, const SoundSettings& settings);
// The same with the whole record. Linux: the file is readable by its owner
// only (mode 0600), the phone key being a secret.
Result<void> write_settings_record(const std::filesystem::path& file, const SettingsRecord& record);

// The platform's step of the write above: the bytes into a new file in the
// folder of `file`, flushed, then renamed over `file` (replacing it).
Result<void> replace_file_contents(const std::filesystem::path& file, std::string_view bytes);

// The files kept beside the settings, read and written the same way.
//
// A file's whole text, at most `limit` bytes; nothing when there is no file.
// The failure says what is wrong as the log goes on after the file's name:
// "cannot be read (why)", "is not a file", "is damaged (far too large)".
Result<std::optional<std::string>> read_kept_text(const std::filesystem::path& file,
                                                  std::size_t limit);
// The bytes as the file's whole content, as write_settings_file writes its
// record: the folder made when missing, then replace_file_contents.
Result<void> write_kept_file(const std::filesystem::path& file, std::string_view bytes);

// What the command line sets for this run in place of the file's settings.
struct SettingsOverrides {
  std::optional<OutputMode> output_mode;
  std::optional<int> flat_cents;  // within FLAT_CENTS_MIN..FLAT_CENTS_MAX
  friend bool operator==(const SettingsOverrides&, const SettingsOverrides&) = default;
};
SoundSettings with_overrides(SoundSettings settings, const SettingsOverrides& overrides);

// The file's settings with one change made in the window: each setting that
// differs between before and after takes its new value, the others stay as
// the file has them, so a setting given on the command line for one run is
// not saved by a change of another.
SoundSettings with_change(SoundSettings file, const SoundSettings& before,
                          const SoundSettings& after);

}  // namespace kvd
