// The Engine as the WindowCommands: the window's commands and the sound
// settings they change.
#include "engine/window_commands.hpp"

#include <algorithm>
#include <optional>

#include "engine/engine.hpp"
#include "engine/maqam_presets.hpp"
#include "engine/status_json.hpp"

namespace kvd {

// The connections under the status lock, then flats and transpose under the
// control lock (one lock at a time).
Status Engine::get_status() {
  Connections shown = status_.with([](const ConnectionState& s) { return s.shown; });
  const ControlView view = control_.with([](const ControlState& c) { return c.view(); });
  return compose_status(std::move(shown), view);
}

// Sets the transpose and queues its status under one hold of the control
// lock, so a phone's change can't slip in between, nor its status overtake.
template <class F>
void Engine::change_transpose(F&& next) {
  control_.with([&](ControlState& c) {
    const auto t =
        static_cast<std::int8_t>(std::clamp(next(c.transpose), TRANSPOSE_MIN, TRANSPOSE_MAX));
    if (t == c.transpose) return;
    c.transpose = t;
    events_.push_status(c.view());
  });
  events_.wake();
}

void Engine::nudge_transpose(int delta) {
  change_transpose([delta](int t) { return t + delta; });
}

void Engine::reset_transpose() {
  change_transpose([](int) { return 0; });
}

bool Engine::set_maqam(std::string_view name) {
  const auto preset = std::find_if(MAQAM_PRESETS.begin(), MAQAM_PRESETS.end(),
                                   [&](const MaqamPreset& p) { return p.name == name; });
  if (preset == MAQAM_PRESETS.end()) return false;
  std::string line = "maqam -> " + std::string(preset->name) + " (quarter-flats " +
                     flats_list_text(preset->flats) + ")";
  control_.with([&](ControlState& c) {
    // The burst clock is left alone: a phone flag within 200 ms still adds to the preset.
    c.flats = preset->flats;
    events_.push_log(line);
    events_.push_status(c.view());
  });
  events_.wake();
  return true;
}

void Engine::select_keyboard(std::string name) {
  pick_.with([&](KeyboardPick& p) {
    p.name = std::move(name);
    ++p.pick;
  });
  status_.with([](ConnectionState& s) { s.shown.keyboard.reset(); });
  publish_status();
  keyboard_requests_.raise();
}

SoundSettings Engine::get_settings() {
  return control_.with([](const ControlState& c) { return c.sound; });
}

template <class F>
bool Engine::change_settings(F&& change) {
  std::optional<SoundSettings> changed = control_.with([&](ControlState& c) {
    SoundSettings next = c.sound;
    change(next);
    if (next == c.sound) return std::optional<SoundSettings>();
    const bool new_mode = next.output_mode != c.sound.output_mode;
    c.sound = next;
    // The notes sounding keep their pitch; the next ones play the new way.
    if (new_mode) {
      c.voicing.switch_to(next.output_mode, output());
    } else {
      c.voicing.write_setup(output());
    }
    UiRecord record = UiRecord::of(UiRecord::Kind::Settings);
    record.settings = next;
    events_.push(record);
    return std::optional<SoundSettings>(next);
  });
  if (!changed) return false;
  events_.wake();
  if (settings_observer_) settings_observer_(*changed);
  return true;
}

bool Engine::set_output_mode(std::string_view mode) {
  const std::optional<OutputMode> m = output_mode_named(mode);
  if (!m) return false;
  if (!change_settings([&](SoundSettings& s) { s.output_mode = *m; })) {
    // The mode that is on already: its set-up goes out again, the window's
    // way to reach an instrument that came after it (Windows' driver tells
    // nobody of a connection).
    control_.with([&](ControlState& c) { c.voicing.write_setup(output()); });
  }
  return true;
}

bool Engine::set_flat_depth(long long cents) {
  if (!valid_flat_cents(cents)) return false;
  (void)change_settings([&](SoundSettings& s) { s.flat_cents = static_cast<int>(cents); });
  return true;
}

}  // namespace kvd
