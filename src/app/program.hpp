#pragma once

#include <functional>
#include <memory>

#include "app/commands.hpp"
#include "engine/event_emitter.hpp"

namespace kvd {

// What runs once the page server is up: starts the engine with the window's
// emitter, registers the Engine for the commands and starts whatever else
// belongs to start-up (the update check).
using SetupHook =
    std::function<void(std::shared_ptr<EventEmitter> window, EngineRegistry& registry)>;

// The program: one copy per computer (the guard on 127.0.0.1:9209), the page
// server with its one stdout line, the setup hook, then the window until it
// is closed — or, with --no-window or no display, until SIGINT or SIGTERM.
// Returns the process exit code.
int run_program(int argc, char** argv, const SetupHook& setup);

}  // namespace kvd
