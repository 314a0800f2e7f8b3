#include "engine/window_commands.hpp"

#include <algorithm>

#include "engine/engine.hpp"
#include "engine/status_json.hpp"

namespace kvd {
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

}  // namespace kvd
