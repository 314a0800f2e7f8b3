// The program's start-up around an engine with no workers: enough to test
// the single-instance guard, the page line, the stop signals and the log
// echoed to stderr without a window (one line at start).
#include <cstdio>
#include <cstdlib>

#include "app/program.hpp"
#include "base/detached_thread.hpp"
#include "engine/engine.hpp"

int main(int argc, char** argv) {
  const int code = kvd::run_program(
      argc, argv,
      [](std::shared_ptr<kvd::EventEmitter> app, kvd::EngineRegistry& registry,
         const kvd::SettingsOverrides&, kvd::net::NativeSocket) {
        auto engine = kvd::Engine::create(std::move(app));
        kvd::start_detached("UI publisher", [engine] { engine->run_ui_publisher({}); });
        engine->publish_status();
        engine->log_line("test program started");
        registry.register_engine(engine);
      });
  std::fflush(stdout);
  std::_Exit(code);
}
