#include "app/program.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>

#include "app/stop_request.hpp"
#include "base/detached_thread.hpp"
#include "shell/instance_guard.hpp"
#include "shell/log_echo.hpp"
#include "shell/page_assets.hpp"
#include "shell/page_server.hpp"
#include "shell/window.hpp"

namespace kvd {
namespace {

constexpr const char* FATAL_TEXT = "error while running Korvanda";

constexpr const char* HELP_TEXT =
    "usage: korvanda [--no-window | --help | --version]\n"
    "\n"
    "Plays a USB MIDI keyboard into a DAW with maqam quarter-tones, through the\n"
    "virtual MIDI port \"Korvanda\"; phones steer it over the local network.\n"
    "\n"
    "  --no-window  no window: open the page address printed on standard output\n"
    "               in a browser on this computer; the log goes to stderr\n"
    "  --help       this text\n"
    "  --version    the version\n";

}  // namespace

int run_program(int argc, char** argv, const SetupHook& setup) {
#ifdef _WIN32
  // The page line ends in "\n" on every platform, whoever reads it.
  (void)_setmode(_fileno(stdout), _O_BINARY);
#endif
  bool no_window = false;
  for (int i = 1; i < argc; ++i) {
    // Asking for help or the version starts nothing and takes no guard, so it
    // answers while another copy runs.
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Korvanda %s\n", KVD_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf("%s", HELP_TEXT);
      return 0;
    }
    if (std::strcmp(argv[i], "--no-window") == 0) {
      no_window = true;
    } else {
      std::fprintf(stderr, "usage: %s [--no-window | --help | --version]\n", argv[0]);
      return 2;
    }
  }

  std::optional<InstanceGuard> guard = InstanceGuard::acquire();
  if (!guard) {
    if (no_window || !show_message_dialog(ALREADY_RUNNING_CAPTION, ALREADY_RUNNING_TEXT)) {
      std::fprintf(stderr, "%s\n", ALREADY_RUNNING_TEXT);
    }
    return 0;
  }

  if (!catch_stop_requests()) {
    std::fprintf(stderr, "%s: no stop signals\n", FATAL_TEXT);
    return 1;
  }

  EngineRegistry registry;
  auto started = PageServer::start(
      embedded_page_assets(),
      [&registry](std::string_view name, const nlohmann::json& args) {
        return run_command(registry, name, args);
      },
      PageServerOptions{});
  if (!started.ok()) {
    std::fprintf(stderr, "%s: %s\n", FATAL_TEXT, started.failure().description.c_str());
    return 1;
  }
  std::shared_ptr<PageServer> page = std::move(started).value();
  std::printf("Korvanda page: %s\n", page->page_url().c_str());
  std::fflush(stdout);

  // Without a window the log also goes to stderr, one timed line each.
  const std::shared_ptr<LogEchoEmitter> events = LogEchoEmitter::to_stderr(page);
  setup(events, registry);

  const bool windowed = !no_window && window_available();
  events->decide(!windowed);
  if (const std::string why = no_window ? std::string() : window_load_error(); !why.empty()) {
    // The page still works from a browser: say why there is no window, on
    // stderr and in the page's log.
    const std::string line = "no window (" + why + ") - open the page address in a browser";
    std::fprintf(stderr, "%s\n", line.c_str());
    if (const std::shared_ptr<Engine> engine = registry.get()) engine->log_line(line);
  }
  if (windowed) {
    start_detached("stop watcher", [] {
      wait_for_stop_request();
      quit_window();
    });
    WindowConfig config;
    config.url = page->page_url();
    config.origin = "http://127.0.0.1:" + std::to_string(page->port());
    if (!run_window(config, nullptr)) {
      std::fprintf(stderr, "%s\n", FATAL_TEXT);
      return 1;
    }
  } else {
    wait_for_stop_request();
  }

  page->stop();
  guard->release();
  return 0;
}

}  // namespace kvd
