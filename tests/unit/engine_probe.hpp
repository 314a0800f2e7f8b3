#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "engine/engine.hpp"

namespace kvd::testing {

// The tests' way into the Engine's private state: to set up a situation
// directly (a transpose, a shown keyboard) and to read what a change left.
class EngineProbe {
 public:
  using ConnectionState = Engine::ConnectionState;

  static Guarded<ControlState>& control(Engine& engine) { return engine.control_; }
  static Guarded<ConnectionState>& status(Engine& engine) { return engine.status_; }
  static Guarded<KeyboardPick>& pick(Engine& engine) { return engine.pick_; }
  static UiEventQueue& events(Engine& engine) { return engine.events_; }
  static const std::shared_ptr<const Clock>& clock(Engine& engine) { return engine.clock_; }
  static const std::shared_ptr<EventEmitter>& window(Engine& engine) { return engine.window_; }
  // A keyboard message with the DAW bytes it made collected and returned.
  static DawBytes handle_keyboard_message(Engine& engine, std::span<const std::uint8_t> message) {
    return engine.handle_keyboard_message(message);
  }
  static void publish_event_locked(Engine& engine, const UiRecord& change,
                                   const ControlState& control) {
    engine.publish_event_locked(change, control);
  }
};

}  // namespace kvd::testing
