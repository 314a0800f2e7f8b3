// Korvanda: one copy per computer, a window (or a page address without a
// display), the engine and the update check.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/engine_setup.hpp"
#include "app/phone_page.hpp"
#include "app/program.hpp"
#include "app/settings_store.hpp"
#include "shell/page_assets.hpp"
#include "shell/window.hpp"
#include "update/restart.hpp"
#include "update/update_check.hpp"
#include "update/update_settings.hpp"

int main(int argc, char** argv) {
  // A restarted build runs with the same arguments (--no-window).
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The settings and maqams files, once the program gets as far as starting
  // the engine.
  std::shared_ptr<kvd::SettingsStore> settings;
  std::shared_ptr<kvd::MaqamStore> maqams;
  const int code = kvd::run_program(
      argc, argv,
      [&args, &settings, &maqams](
          std::shared_ptr<kvd::EventEmitter> window, kvd::EngineRegistry& registry,
          const kvd::SettingsOverrides& overrides, kvd::net::NativeSocket guard) {
        settings = std::make_shared<kvd::SettingsStore>(kvd::settings_file_path());
        maqams = std::make_shared<kvd::MaqamStore>(kvd::maqams_file_path());
        kvd::EngineOptions options;
        options.settings = settings;
        options.settings_overrides = overrides;
        options.maqams = maqams;
        // The phone page stands in front of the window's emitter; it learns
        // what the file keeps for it once the engine has read the file.
        kvd::PhonePageOptions phone_options;
        phone_options.addresses = kvd::phone_page_addresses;
        phone_options.save = [settings](const kvd::PhonePageSettings& kept) {
          settings->save_phone_page(kept);
        };
        phone_options.page_html = std::string(kvd::embedded_phone_html());
        auto phone =
            std::make_shared<kvd::PhonePage>(std::move(window), registry, std::move(phone_options));
        std::shared_ptr<kvd::Engine> engine =
            kvd::engine_setup(phone, registry, std::move(options));
        registry.register_phone_page(phone);
        phone->start(settings->phone_page());
        // Every descriptor is closed on the exec (Windows: the guard is closed
        // before the new build starts, with the same arguments): the new build
        // finds the guard port free, and the page sees its connection close.
        // It reads the settings this one saved.
        kvd::UpdateSettings update = kvd::build_time_update_settings();
#ifndef _WIN32
        // Replaced with the program, so that the new build keeps its window.
        update.window_module = kvd::window_module_file();
#endif
        kvd::start_update_check(engine, std::move(update),
                                [args, settings, maqams, guard,
                                 engine](const std::string& executable) -> kvd::Result<void> {
                                  // Held notes end before the port goes with this image; should
                                  // the restart fail, the keyboard plays on.
                                  engine->let_go_before_end(kvd::Engine::KeysAfter::Played,
                                                            std::chrono::milliseconds(500));
                                  settings->flush();
                                  maqams->flush();
                                  const int handed_on[] = {static_cast<int>(guard)};
                                  return kvd::restart_executable(executable, args, handed_on);
                                });
      });
  // The last change made in the window reaches its file before the end.
  if (settings) settings->flush();
  if (maqams) maqams->flush();
  // The workers are never joined: end the process without running static
  // destructors underneath them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
