#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "app/commands.hpp"
#include "app/settings_file.hpp"
#include "app/settings_store.hpp"
#include "base/clock.hpp"
#include "base/detached_thread.hpp"
#include "engine/engine.hpp"
#include "engine/event_emitter.hpp"
#include "midi/keyboard_ports.hpp"
#include "midi/keyboard_worker.hpp"
#include "midi/virtual_port_driver.hpp"
#include "midi/virtual_port_worker.hpp"
#include "phone/android_link.hpp"
#include "phone/iphone_discovery.hpp"

namespace kvd {

// Starts `body` on a thread of its own, never joined, or says why the system
// would not; `what` names it.
using ThreadStarter =
    std::function<Result<void>(std::string_view what, std::function<void()> body)>;

// The platform's backends and the production intervals by default; tests put
// fakes, short intervals, stop signals or joinable threads in their place.
struct EngineOptions {
  std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
  std::shared_ptr<VirtualPortDriver> port_driver;  // null: the platform's
  VirtualPortWorkerOptions port_worker;
  IphoneDiscoveryOptions discovery;  // no create_browser: the platform's
  AndroidLinkOptions android;
  std::shared_ptr<KeyboardPorts> keyboard_ports;  // null: the platform's
  KeyboardWorkerOptions keyboard;
  ThreadStarter start_thread = try_start_detached;
  // The sound settings: where they are kept (null: nowhere, so the defaults)
  // and what the command line sets in their place for this run only.
  std::shared_ptr<SettingsStore> settings;
  SettingsOverrides settings_overrides;
  // The player's own maqams: where they are kept (null: nowhere, so none).
  std::shared_ptr<MaqamStore> maqams;
  // Ends the UI publisher and the keyboard worker; the program never asks.
  std::stop_token stop;
};

// Brings Korvanda to life: builds the Engine on the window's emitter, gives it
// the settings to start with (the store's, with the command line's over them)
// and the player's maqams, and has every change of either saved through its
// store, starts the UI publisher, then
// the virtual port worker, iPhone discovery, the Android link and the keyboard
// worker, each on a thread of its own and in that order, publishes the first
// status, registers the Engine for the commands (an Engine registered before
// stays) and returns it. Waits for none of the workers. A thread that cannot
// be started ends the program.
std::shared_ptr<Engine> engine_setup(std::shared_ptr<EventEmitter> window, EngineRegistry& registry,
                                     EngineOptions options = {});

}  // namespace kvd
