/*
 * Builds the engine and wires it to its output, observers, starting settings and maqams. The
 * output and the observers are stored without a lock, so they must be set before other threads use
 * them. Settings and maqams go in under the control lock.
 */
#include "engine/engine.hpp"

namespace kvd {
namespace {

// Where the engine's own DAW messages go until an output is connected.
class Nowhere final : public DawSink {
 public:
  void send(std::span<const std::uint8_t>) noexcept override {}
};

}  // namespace

Engine::Engine(std::shared_ptr<EventEmitter> window, std::shared_ptr<const Clock> clock)
    : window_(std::move(window)), clock_(std::move(clock)) {}

std::shared_ptr<Engine> Engine::create(std::shared_ptr<EventEmitter> window,
                                       std::shared_ptr<const Clock> clock) {
  return std::make_shared<Engine>(std::move(window), std::move(clock));
}

void Engine::connect_output(std::shared_ptr<DawSink> output) { output_ = std::move(output); }

DawSink& Engine::output() noexcept {
  // It has no state, so one instance serves every engine.
  static Nowhere nowhere;
  return output_ ? *output_ : nowhere;
}

void Engine::start_with_settings(const SoundSettings& settings) {
  control_.with([&](ControlState& c) {
    // Stored first because retune() reads the flat depth from c.sound when no own maqam is in use.
    c.sound = settings;
    c.voicing.start_in(settings.output_mode);
    c.retune();
  });
}

void Engine::on_settings_changed(std::function<void(const SoundSettings&)> observer) {
  settings_observer_ = std::move(observer);
}

void Engine::start_with_maqams(OwnMaqams own) {
  auto book = std::make_shared<const OwnMaqams>(std::move(own));
  // The swap leaves the old book in `book`, which is let go on return, after the lock is released.
  control_.with([&](ControlState& c) { c.own_maqams.swap(book); });
}

void Engine::on_maqams_changed(std::function<void(const OwnMaqams&)> observer) {
  maqams_observer_ = std::move(observer);
}

}  // namespace kvd
