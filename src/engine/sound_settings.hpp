#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvd {

// How Korvanda plays the quarter-tones into the DAW.
enum class OutputMode : std::uint8_t {
  Single,  // one channel, a pitch bend before each note-on
  Mpe,     // an MPE lower zone: every note on a member channel of its own
  Mts,     // unbent notes on channel 1, each note number tuned by MIDI Tuning Standard
};

inline constexpr int FLAT_CENTS_MIN = 1;
inline constexpr int FLAT_CENTS_MAX = 99;
inline constexpr int FLAT_CENTS_DEFAULT = 50;

// What the musician sets about the sound: it lasts from one run to the next.
struct SoundSettings {
  OutputMode output_mode = OutputMode::Single;
  int flat_cents = FLAT_CENTS_DEFAULT;  // how far a quarter-flat key sounds below its note
  friend bool operator==(const SoundSettings&, const SoundSettings&) = default;
};

constexpr std::string_view output_mode_name(OutputMode mode) {
  switch (mode) {
    case OutputMode::Mpe:
      return "mpe";
    case OutputMode::Mts:
      return "mts";
    case OutputMode::Single:
      break;
  }
  return "single";
}

// The mode of that exact name ("single", "mpe", "mts"), else nothing.
constexpr std::optional<OutputMode> output_mode_named(std::string_view name) {
  for (const OutputMode m : {OutputMode::Single, OutputMode::Mpe, OutputMode::Mts}) {
    if (output_mode_name(m) == name) return m;
  }
  return std::nullopt;
}

constexpr bool valid_flat_cents(long long cents) {
  return cents >= FLAT_CENTS_MIN && cents <= FLAT_CENTS_MAX;
}

// {"output_mode":"single","flat_cents":50}: the record of get_settings, the
// "settings" event and the settings file.
inline std::string settings_json(const SoundSettings& s) {
  return std::string(R"({"output_mode":")") + std::string(output_mode_name(s.output_mode)) +
         R"(","flat_cents":)" + std::to_string(s.flat_cents) + "}";
}

}  // namespace kvd
