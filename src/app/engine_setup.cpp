#include "app/engine_setup.hpp"

#include <exception>
#include <string>
#include <utility>

#include "app/platform_backends.hpp"
#include "base/detached_thread.hpp"
#include "engine/facts.hpp"
#include "engine/phone_control.hpp"
#include "engine/publication.hpp"

namespace kvd {

phone_callbacks make_phone_callbacks(std::shared_ptr<Bridge> bridge) {
  phone_callbacks callbacks;
  callbacks.log = [bridge](std::string line) { log_line(*bridge, line); };
  callbacks.midi = [bridge](std::span<const std::uint8_t> message) {
    handle_phone_message(*bridge, message);
  };
  callbacks.connection = [bridge](const std::string& name, bool connected) {
    iphone_session(*bridge, name, connected);
  };
  return callbacks;
}

std::shared_ptr<Bridge> engine_setup(std::shared_ptr<EventEmitter> app, ManagedBridge& registry,
                                     EngineOptions options) {
  auto bridge = Bridge::create(std::move(app), options.clock);
  if (!options.port_driver) options.port_driver = platform_port_driver();
  if (!options.discovery.create_browser) options.discovery.create_browser = platform_mdns_browser();
  if (!options.keyboard_inputs) options.keyboard_inputs = platform_keyboard_inputs();

  const auto start = [&](std::string_view what, std::function<void()> body) {
    try {
      options.start_thread(what, std::move(body));
    } catch (const std::exception& e) {
      fatal("cannot start a thread for " + std::string(what) + ": " + e.what());
    }
  };
  auto output = std::make_shared<DawOutput>();
  // Events leave for the window from here on, whoever queues them.
  start("UI publisher", [bridge, stop = options.stop] { run_ui_publisher(*bridge, stop); });
  start("virtual port worker",
        [bridge, output, driver = options.port_driver, o = std::move(options.port_worker)] {
          virtual_port_worker(bridge, driver, output, o);
        });
  start("iPhone discovery",
        [callbacks = make_phone_callbacks(bridge), o = std::move(options.discovery)] {
          iphone_discovery_worker(callbacks, o);
        });
  start("Android link",
        [bridge, o = std::move(options.android)] { android_link_worker(bridge, o); });
  if (!options.keyboard.stop.stop_possible()) options.keyboard.stop = options.stop;
  start("keyboard worker",
        [bridge, output, inputs = options.keyboard_inputs, o = std::move(options.keyboard)] {
          keyboard_worker(bridge, inputs, output, o);
        });

  publish_status(*bridge);
  registry.register_bridge(bridge);
  return bridge;
}

}  // namespace kvd
