// Korvanda: one copy per computer, a window (or a page address without a
// display), the engine and the update check.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/engine_setup.hpp"
#include "app/program.hpp"
#include "update/restart.hpp"
#include "update/update_check.hpp"
#include "update/update_settings.hpp"

int main(int argc, char** argv) {
  // A restarted build runs with the same arguments (--no-window).
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int code = kvd::run_program(
      argc, argv,
      [&args](std::shared_ptr<kvd::EventEmitter> window, kvd::EngineRegistry& registry) {
        std::shared_ptr<kvd::Engine> engine = kvd::engine_setup(std::move(window), registry);
        // Every descriptor is closed on the exec: the new build finds the guard
        // port free, and the page sees its connection close.
        kvd::start_update_check(engine, kvd::build_time_update_settings(),
                                [args](const std::string& executable) -> kvd::Result<void> {
                                  return kvd::restart_executable(executable, args);
                                });
      });
  // The workers are never joined: end the process without running static
  // destructors underneath them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
