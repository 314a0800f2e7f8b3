#include "engine/engine.hpp"

namespace kvd {

SoundSettings Engine::get_settings() {
  return control_.with([](const ControlState& c) { return c.sound; });
}

void Engine::start_with_settings(const SoundSettings& settings) {
  control_.with([&](ControlState& c) { c.sound = settings; });
}

void Engine::on_settings_changed(std::function<void(const SoundSettings&)> observer) {
  settings_observer_ = std::move(observer);
}

template <class F>
bool Engine::change_settings(F&& change) {
  std::optional<SoundSettings> changed = control_.with([&](ControlState& c) {
    SoundSettings next = c.sound;
    change(next);
    if (next == c.sound) return std::optional<SoundSettings>();
    c.sound = next;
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
  (void)change_settings([&](SoundSettings& s) { s.output_mode = *m; });
  return true;
}

bool Engine::set_flat_depth(long long cents) {
  if (!valid_flat_cents(cents)) return false;
  (void)change_settings([&](SoundSettings& s) { s.flat_cents = static_cast<int>(cents); });
  return true;
}

}  // namespace kvd
