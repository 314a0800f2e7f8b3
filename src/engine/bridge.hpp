#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/clock.hpp"
#include "engine/control_state.hpp"
#include "engine/event_emitter.hpp"
#include "engine/guarded.hpp"
#include "engine/status.hpp"
#include "engine/ui_event_queue.hpp"
#include "engine/wake_signal.hpp"

namespace kvd {

// The keyboard the user picked in the window. Each pick gets a new number, so
// a keyboard opened for an older pick is recognised and let go.
struct KeyboardPreference {
  std::optional<std::string> name;
  std::uint64_t pick = 0;
};

// What the status lock guards: the connections the window shows, and which
// port attempt the MIDI system has already taken away, so that a loss
// reported before the port came up is not overwritten by it.
struct ConnectionState {
  Connections shown;
  std::uint64_t lost_port_attempt = 0;
};

// The engine's core: what the bridge plays with and what the window shows,
// with no I/O of its own. Inputs are keyboard and phone messages, window
// commands and facts from the workers; outputs are DAW bytes handed back to
// the caller, UI events queued for the publisher and requests to workers.
//
// Locks: control, status and preference are independent; a thread holds at
// most one of them (Guarded checks it in debug builds). The UI queue's own
// short lock is taken last, under the control lock, so that events queue in
// the order the changes were made. Nothing under a lock allocates on the key
// path, waits, or talks to the window.
struct Bridge {
  Bridge(std::shared_ptr<EventEmitter> app, std::shared_ptr<const Clock> clock);

  static std::shared_ptr<Bridge> create(
      std::shared_ptr<EventEmitter> app,
      std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>());

  const std::shared_ptr<EventEmitter> app;  // where the publisher delivers
  const std::shared_ptr<const Clock> clock;

  Guarded<ControlState> control;
  Guarded<ConnectionState> status;
  Guarded<KeyboardPreference> preference;

  UiEventQueue events;
  WakeSignal keyboard_requests;  // raised when the open keyboard must be let go
};

// The Status record as it stands: the connections under the status lock, then
// flats and transpose under the control lock (one lock at a time).
Status status_snapshot(Bridge& bridge);

}  // namespace kvd
