// The Engine as the PhoneIntake: both phones' MIDI and their sessions.
#include "engine/phone_intake.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include "engine/engine.hpp"
#include "engine/phone_control.hpp"

namespace kvd {

void Engine::handle_phone_message(std::span<const std::uint8_t> message) {
  control_.with([&](ControlState& c) {
    const std::optional<UiRecord> event = apply_phone_message(c, *clock_, message);
    if (!event) return;
    publish_event_locked(*event, c);
  });
  events_.wake();  // outside the control lock: it may make a system call
}

bool Engine::toggle_flat(int pitch_class) {
  if (pitch_class < 0 || pitch_class > 11) return false;
  const auto pc = static_cast<std::uint8_t>(pitch_class);
  control_.with([&](ControlState& c) {
    // The burst clock is left alone: a tap is a change of its own, not a burst.
    if (c.flats.contains(pc)) {
      c.flats.erase(pc);
    } else {
      c.flats.insert(pc);
    }
    publish_event_locked(UiRecord::of(UiRecord::Kind::MaqamUpdate), c);
  });
  events_.wake();
  return true;
}

void Engine::iphone_session(const std::string& name, bool connected) {
  // The card shows the phone that connected last among those still in
  // session. An end for a name not in session (a refused invitation) leaves
  // the card as it is.
  status_.with([&](ConnectionState& s) {
    if (connected) {
      s.iphones.push_back(name);
    } else if (const auto it = std::find(s.iphones.rbegin(), s.iphones.rend(), name);
               it != s.iphones.rend()) {
      s.iphones.erase(std::next(it).base());
    }
    s.shown.iphone.reset();
    if (!s.iphones.empty()) s.shown.iphone = s.iphones.back();
  });
  log_line("iPhone '" + name + (connected ? "' CONNECTED (wireless)" : "' disconnected"));
  publish_status();
}

void Engine::android_seen() {
  const bool first = status_.with([](ConnectionState& s) {
    if (s.shown.android_connected) return false;
    s.shown.android_connected = true;
    return true;
  });
  if (!first) return;
  log_line("Android phone connected (Wi-Fi)");
  publish_status();
}

}  // namespace kvd
