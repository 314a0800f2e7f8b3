/*
 * Builds the Engine, gives it its saved settings and maqams, then starts the threads that serve
 * it. The order matters: the settings are in before a worker runs, the virtual port is connected
 * before the two workers that share it start, and commands find the Engine only once all threads
 * are up. Each thread's lambda holds a shared_ptr to the Engine, so it lives as long as they do.
 */
#include "app/engine_setup.hpp"

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "app/platform_backends.hpp"
#include "base/detached_thread.hpp"

namespace kvd {

std::shared_ptr<Engine> engine_setup(std::shared_ptr<EventEmitter> window, EngineRegistry& registry,
                                     EngineOptions options) {
  auto engine = Engine::create(std::move(window), options.clock);
  // Before any worker: the port comes up and the first key sounds with these.
  const SoundSettings saved = options.settings ? options.settings->load(engine) : SoundSettings{};
  const SoundSettings playing = with_overrides(saved, options.settings_overrides);
  engine->start_with_settings(playing);
  if (options.settings) {
    // The command line's settings last this run: a change in the window is
    // saved over what the file holds, not over what is playing.
    struct Kept {
      std::mutex lock;
      SoundSettings file;
      SoundSettings playing;
    };
    auto kept = std::make_shared<Kept>();
    kept->file = saved;
    kept->playing = playing;
    engine->on_settings_changed([store = options.settings, kept](const SoundSettings& next) {
      SoundSettings file;
      {
        std::lock_guard hold(kept->lock);
        // Say the file holds x=1, y=1 and the command line plays x=5. A change of y to 2 arrives
        // as x=5, y=2; only y differs from what was playing, so the file gets x=1, y=2. The two
        // records must move on together, or the next change is compared with the wrong state.
        kept->file = with_change(kept->file, kept->playing, next);
        kept->playing = next;
        file = kept->file;
      }
      store->save(file);
    });
  }
  if (options.maqams) {
    engine->start_with_maqams(options.maqams->load(engine));
    engine->on_maqams_changed(
        [store = options.maqams](const OwnMaqams& maqams) { store->save(maqams); });
  }
  // Fills only what the caller left empty, and must come before the lambdas below copy or move
  // these options.
  if (!options.port_driver) options.port_driver = platform_port_driver();
  if (!options.discovery.create_browser) options.discovery.create_browser = platform_mdns_browser();
  if (!options.keyboard_ports) options.keyboard_ports = platform_keyboard_ports();

  const auto start = [&](std::string_view what, std::function<void()> body) {
    const Result<void> started = options.start_thread(what, std::move(body));
    if (!started.ok()) {
      fatal("cannot start a thread for " + std::string(what) + ": " +
            started.failure().description);
    }
  };
  auto port = std::make_shared<VirtualPort>();
  engine->connect_output(port);
  // Events leave for the window from here on, whoever queues them.
  start("UI publisher", [engine, stop = options.stop] { engine->run_ui_publisher(stop); });
  start("virtual port worker",
        [engine, port, driver = options.port_driver, o = std::move(options.port_worker)] {
          virtual_port_worker(engine, driver, port, o);
        });
  start("iPhone discovery",
        [engine, o = std::move(options.discovery)] { iphone_discovery_worker(engine, o); });
  start("Android link",
        [engine, o = std::move(options.android)] { android_link_worker(engine, o); });
  // A stop token set for the keyboard alone wins over the common one. This has to precede the move
  // of options.keyboard in the next statement.
  if (!options.keyboard.stop.stop_possible()) options.keyboard.stop = options.stop;
  start("keyboard worker",
        [engine, port, ports = options.keyboard_ports, o = std::move(options.keyboard)] {
          keyboard_worker(engine, engine, ports, port, o);
        });

  engine->publish_status();
  registry.register_engine(engine);
  return engine;
}

}  // namespace kvd
