/*
 * Finds, reads and writes the small JSON settings record and merges command line or window changes
 * into it. Reading fetches the text under a size limit, then parses it twice: strictly for the
 * sound settings, leniently for the phone page. Writing renders the whole record to one string and
 * hands it to the platform's replace step. Failure texts are fragments that read on after the
 * file's name, which is how read_settings_file builds its log line. Nothing is remembered between
 * calls.
 */
#include "app/settings_file.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

namespace kvd {
namespace {

// The record is some 40 bytes; anything far larger is not one.
constexpr std::size_t LARGEST_FILE = 64 * 1024;

// `folder` without the separators it ends with, then `rest`.
std::string joined(std::string folder, std::string_view separators, std::string_view rest) {
  // "/home/a//" becomes "/home/a", and "/" alone becomes empty, so the slash that begins rest is
  // the only one at the joint.
  while (!folder.empty() && separators.find(folder.back()) != std::string_view::npos) {
    folder.pop_back();
  }
  return folder + std::string(rest);
}

std::optional<std::string> absolute_folder(const EnvironmentLookup& environment, const char* name) {
  std::optional<std::string> value = environment(name);
  // Unset, empty and relative values all end here and count as no folder.
  if (!value || !value->starts_with('/')) return std::nullopt;
  return value;
}

bool valid_cents(const nlohmann::json& value) {
  // The parser stores non-negative integers as unsigned. The upper bound is checked before the
  // cast, since a value beyond long long would turn negative in it.
  if (value.is_number_unsigned()) {
    const std::uint64_t cents = value.get<std::uint64_t>();
    return cents <= static_cast<std::uint64_t>(FLAT_CENTS_MAX) &&
           valid_flat_cents(static_cast<long long>(cents));
  }
  // Negative integers arrive here and fail the range; 50.0 is a float to the parser and is refused
  // too.
  return value.is_number_integer() && valid_flat_cents(value.get<std::int64_t>());
}

}  // namespace

Result<std::string> xdg_settings_path(const EnvironmentLookup& environment) {
  // A relative XDG_CONFIG_HOME is not a folder to rely on: it is passed over.
  if (auto config = absolute_folder(environment, "XDG_CONFIG_HOME")) {
    return joined(*config, "/", "/korvanda/settings.json");
  }
  if (auto home = absolute_folder(environment, "HOME")) {
    return joined(*home, "/", "/.config/korvanda/settings.json");
  }
  return Failure{"neither XDG_CONFIG_HOME nor HOME names a folder"};
}

Result<std::string> appdata_settings_path(const EnvironmentLookup& environment) {
  std::optional<std::string> appdata = environment("APPDATA");
  if (!appdata || appdata->empty()) return Failure{"APPDATA is not set"};
  return joined(*appdata, "\\/", "\\Korvanda\\settings.json");
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
  // A char8_t string tells the path that the text is UTF-8; plain chars would be read in the
  // system code page on Windows.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

bool valid_phone_key(std::string_view key) {
  return key.size() == 32 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

PhonePageSettings parse_phone_page_settings(std::string_view text) {
  // The last argument turns exceptions off: bad JSON gives a discarded value, which is not an
  // object, so the defaults are returned.
  const nlohmann::json record = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  PhonePageSettings phone;
  if (!record.is_object()) return phone;
  const auto on = record.find("phone_page");
  // The type is tested before get, which would throw on a value that is not a boolean.
  phone.on = on != record.end() && on->is_boolean() && on->get<bool>();
  const auto key = record.find("phone_key");
  if (key != record.end() && key->is_string() &&
      valid_phone_key(key->get_ref<const std::string&>())) {
    phone.key = key->get<std::string>();
  }
  return phone;
}

std::string settings_record_json(const SettingsRecord& record) {
  std::string text = settings_json(record.sound);
  // A page that is off but has a key is still written, so the key survives being switched off.
  if (!record.phone_page.on && record.phone_page.key.empty()) return text;
  // Relies on settings_json ending in its brace: {"output_mode":"single","flat_cents":50} is
  // reopened here, gets the phone members after a comma and is closed again on return.
  text.pop_back();  // the closing brace
  text += std::string(R"(,"phone_page":)") + (record.phone_page.on ? "true" : "false");
  // A malformed key is left out. One that passes holds only hex digits, so it needs no JSON
  // escaping.
  if (valid_phone_key(record.phone_page.key)) {
    text += R"(,"phone_key":")" + record.phone_page.key + '"';
  }
  return text + "}";
}

Result<SoundSettings> parse_settings(std::string_view text) {
  const nlohmann::json record = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (record.is_discarded()) return Failure{"not JSON"};
  if (!record.is_object()) return Failure{"not a JSON object"};
  SoundSettings settings;
  const auto mode = record.find("output_mode");
  std::optional<OutputMode> named;
  if (mode != record.end() && mode->is_string()) {
    named = output_mode_named(mode->get_ref<const std::string&>());
  }
  // A missing mode, one that is not a string and an unknown name all leave named empty and share
  // this message.
  if (!named) return Failure{R"(output_mode is not "single", "mpe" or "mts")"};
  settings.output_mode = *named;
  const auto cents = record.find("flat_cents");
  if (cents == record.end() || !valid_cents(*cents)) {
    return Failure{"flat_cents is not a whole number from 1 to 99"};
  }
  settings.flat_cents = cents->get<int>();
  return settings;
}

Result<std::optional<std::string>> read_kept_text(const std::filesystem::path& file,
                                                  std::size_t limit) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(file, error);
  // Tested before error, because a missing file can set the error code as well and is not a
  // failure here.
  if (status.type() == std::filesystem::file_type::not_found) return std::optional<std::string>();
  if (error) return Failure{"cannot be read (" + error.message() + ")"};
  if (status.type() != std::filesystem::file_type::regular) return Failure{"is not a file"};

  std::ifstream in(file, std::ios::binary);
  std::string text;
  char chunk[4096];
  // Reading goes on at exactly limit bytes, as only one more read tells a file of that size from a
  // larger one. The text can pass the limit by at most one chunk.
  while (in && text.size() <= limit) {
    in.read(chunk, sizeof chunk);
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  // A file that did not open leaves the loop with no end of file and no text, and is caught here.
  // Stopping early for size is let through to the next check.
  if (in.bad() || (!in.eof() && text.size() <= limit)) return Failure{"cannot be read"};
  if (text.size() > limit) return Failure{"is damaged (far too large)"};
  return std::optional<std::string>(std::move(text));
}

Result<void> write_kept_file(const std::filesystem::path& file, std::string_view bytes) {
  // A bare file name has no parent folder, and there is nothing to make.
  if (const std::filesystem::path folder = file.parent_path(); !folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return Failure{"its folder cannot be made (" + error.message() + ")"};
  }
  return replace_file_contents(file, bytes);
}

LoadedSettings read_settings_file(const std::filesystem::path& file) {
  const auto unusable = [&file](const std::string& what) {
    return LoadedSettings{
        {},
        "settings file " + path_to_utf8(file) + " " + what + " - using the default settings",
        {}};
  };
  const Result<std::optional<std::string>> text = read_kept_text(file, LARGEST_FILE);
  if (!text.ok()) return unusable(text.failure().description);
  if (!text.value()) return {};
  Result<SoundSettings> parsed = parse_settings(*text.value());
  if (!parsed.ok()) return unusable("is damaged (" + parsed.failure().description + ")");
  // Reached only when the sound settings parsed; a damaged record therefore also starts with the
  // phone page off and no key.
  return {parsed.value(), std::nullopt, parse_phone_page_settings(*text.value())};
}

Result<void> write_settings_file(const std::filesystem::path& file, const SoundSettings& settings) {
  // Replaces the whole file with a record whose phone page is off and without a key; to keep
  // those, pass them to write_settings_record.
  return write_settings_record(file, SettingsRecord{settings, {}});
}

Result<void> write_settings_record(const std::filesystem::path& file,
                                   const SettingsRecord& record) {
  return write_kept_file(file, settings_record_json(record));
}

SoundSettings with_overrides(SoundSettings settings, const SettingsOverrides& overrides) {
  if (overrides.output_mode) settings.output_mode = *overrides.output_mode;
  if (overrides.flat_cents) settings.flat_cents = *overrides.flat_cents;
  return settings;
}

// With "single" and 50 in the file and a run started in mpe, changing the cents to 40 gives before
// {mpe, 50} and after {mpe, 40}: the file gets 40 and stays "single".
SoundSettings with_change(SoundSettings file, const SoundSettings& before,
                          const SoundSettings& after) {
  if (after.output_mode != before.output_mode) file.output_mode = after.output_mode;
  if (after.flat_cents != before.flat_cents) file.flat_cents = after.flat_cents;
  return file;
}

}  // namespace kvd
