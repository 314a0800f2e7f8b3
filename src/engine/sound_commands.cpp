#include "engine/engine.hpp"

namespace kvd {
namespace {

// Where the engine's own DAW messages go until an output is connected.
class Nowhere final : public DawSink {
 public:
  void send(std::span<const std::uint8_t>) noexcept override {}
};

}  // namespace

void Engine::connect_output(std::shared_ptr<DawSink> output) { output_ = std::move(output); }

DawSink& Engine::output() noexcept {
  static Nowhere nowhere;
  return output_ ? *output_ : nowhere;
}

void Engine::open_output(DawSink& port, const std::function<void()>& take_keys) {
  control_.with([&](ControlState& c) {
    c.voicing.write_setup(port);
    take_keys();
  });
}

void Engine::daw_connected() {
  control_.with([&](ControlState& c) { c.voicing.write_setup(output()); });
}

SoundSettings Engine::get_settings() {
  return control_.with([](const ControlState& c) { return c.sound; });
}

void Engine::start_with_settings(const SoundSettings& settings) {
  control_.with([&](ControlState& c) {
    c.sound = settings;
    c.voicing.start_in(settings.output_mode);
  });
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
