// The program's start-up around an engine with no workers: enough to test
// the single-instance guard, the page line, the stop signals and the log
// echoed to stderr without a window (one line at start).
#include <cstdio>
#include <cstdlib>

#include "app/program.hpp"
#include "base/detached_thread.hpp"
#include "engine/publication.hpp"

int main(int argc, char** argv) {
  const int code = kvd::run_program(
      argc, argv, [](std::shared_ptr<kvd::EventEmitter> app, kvd::ManagedBridge& registry) {
        auto bridge = kvd::Bridge::create(std::move(app));
        kvd::start_detached("UI publisher", [bridge] { kvd::run_ui_publisher(*bridge, {}); });
        kvd::publish_status(*bridge);
        kvd::log_line(*bridge, "test program started");
        registry.register_bridge(bridge);
      });
  std::fflush(stdout);
  std::_Exit(code);
}
