#include "engine/engine.hpp"

namespace kvd {

Engine::Engine(std::shared_ptr<EventEmitter> window, std::shared_ptr<const Clock> clock)
    : window_(std::move(window)), clock_(std::move(clock)) {}

std::shared_ptr<Engine> Engine::create(std::shared_ptr<EventEmitter> window,
                                       std::shared_ptr<const Clock> clock) {
  return std::make_shared<Engine>(std::move(window), std::move(clock));
}

// The connections under the status lock, then flats and transpose under the
// control lock (one lock at a time).
Status Engine::get_status() {
  Connections shown = status_.with([](const ConnectionState& s) { return s.shown; });
  const ControlView view = control_.with([](const ControlState& c) { return c.view(); });
  return compose_status(std::move(shown), view);
}

}  // namespace kvd
