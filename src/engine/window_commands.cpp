#include "engine/window_commands.hpp"

#include <algorithm>

#include "engine/publication.hpp"
#include "engine/status_json.hpp"

namespace kvd {
namespace {

// Sets the transpose and queues its status under one hold of the control
// lock, so a phone's change can't slip in between, nor its status overtake.
template <class F>
void change_transpose(Bridge& bridge, F&& next) {
  bridge.control.with([&](ControlState& c) {
    const auto t =
        static_cast<std::int8_t>(std::clamp(next(c.transpose), TRANSPOSE_MIN, TRANSPOSE_MAX));
    if (t == c.transpose) return;
    c.transpose = t;
    bridge.events.push_status(c.view());
  });
  bridge.events.wake();
}

}  // namespace

Status get_status(Bridge& bridge) { return status_snapshot(bridge); }

void nudge_transpose(Bridge& bridge, int delta) {
  change_transpose(bridge, [delta](int t) { return t + delta; });
}

void reset_transpose(Bridge& bridge) {
  change_transpose(bridge, [](int) { return 0; });
}

bool set_maqam(Bridge& bridge, std::string_view name) {
  const auto preset = std::find_if(MAQAM_PRESETS.begin(), MAQAM_PRESETS.end(),
                                   [&](const MaqamPreset& p) { return p.name == name; });
  if (preset == MAQAM_PRESETS.end()) return false;
  std::string line = "maqam -> " + std::string(preset->name) + " (quarter-flats " +
                     flats_list_text(preset->flats) + ")";
  bridge.control.with([&](ControlState& c) {
    // The burst clock is left alone: a phone flag within 200 ms still adds to the preset.
    c.flats = preset->flats;
    bridge.events.push_log(line);
    bridge.events.push_status(c.view());
  });
  bridge.events.wake();
  return true;
}

void select_keyboard(Bridge& bridge, std::string name) {
  bridge.preference.with([&](KeyboardPreference& p) {
    p.name = std::move(name);
    ++p.pick;
  });
  bridge.status.with([](ConnectionState& s) { s.shown.keyboard.reset(); });
  publish_status(bridge);
  bridge.keyboard_requests.raise();
}

}  // namespace kvd
