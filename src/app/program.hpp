#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/settings_file.hpp"
#include "engine/event_emitter.hpp"
#include "net/native_socket.hpp"

namespace kvd {

// What runs once the page server is up: starts the engine with the window's
// emitter and the command line's settings, registers the Engine for the
// commands and starts whatever else belongs to start-up (the update check).
// guard is the single-instance guard's socket, for a restart to free the
// port for the new build.
using SetupHook = std::function<void(std::shared_ptr<EventEmitter> window, EngineRegistry& registry,
                                     const SettingsOverrides& settings, net::NativeSocket guard)>;

// What the command line asks for, read in order: --help or --version answers
// at once, a word that is not an option (or an option's bad value) is a
// usage error. An option given twice counts with its last value.
struct CommandLine {
  enum class Action { Run, Help, Version, UsageError };
  Action action = Action::Run;
  bool no_window = false;
  SettingsOverrides settings;
  std::string problem;  // a usage error's reason, when there is more to say than the usage
};
CommandLine parse_command_line(const std::vector<std::string>& args);  // args: after the program

// The program: one copy per computer (the guard on 127.0.0.1:9209), the page
// server with its one stdout line, the setup hook, then the window until it
// is closed — or, with --no-window or no display, until SIGINT or SIGTERM.
// Returns the process exit code.
int run_program(int argc, char** argv, const SetupHook& setup);

}  // namespace kvd
