/*
 * Turns the command line into a run of the program and sees it through to the exit code. Parsing
 * comes first and touches nothing outside, so help, version and usage errors return before the
 * instance guard is taken. A run then takes the guard, arms the stop requests, starts the page
 * server, prints its address and lets the setup hook fill the registry that page commands work on.
 * The main thread stays in the window or waits for a stop request, and the shutdown steps follow
 * in a fixed order.
 */
#include "app/program.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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
// How long the end waits for the held notes' note-offs to leave (a JACK cycle).
constexpr std::chrono::milliseconds END_DRAIN_LIMIT{500};

constexpr const char* HELP_TEXT =
    "usage: korvanda [--no-window | --help | --version]\n"
    "       korvanda [--no-window] [--output-mode single|mpe|mts] [--flat-cents N]\n"
    "\n"
    "Plays a USB MIDI keyboard into a DAW with maqam quarter-tones, through the\n"
    "virtual MIDI port \"Korvanda\"; phones steer it over the local network.\n"
    "\n"
    "  --no-window  no window: open the page address printed on standard output\n"
    "               in a browser on this computer; the log goes to stderr\n"
    "  --output-mode MODE\n"
    "               how the quarter-tones reach the DAW: single (one channel, a\n"
    "               pitch bend before each note), mpe (an MPE lower zone, one\n"
    "               channel per note) or mts (MIDI Tuning Standard tuning)\n"
    "  --flat-cents N\n"
    "               how far a quarter-flat key sounds below its note: 1 to 99\n"
    "               cents (50 by default)\n"
    "  --help       this text\n"
    "  --version    the version\n"
    "\n"
#ifdef _WIN32
    "The settings chosen in the window are kept in %APPDATA%\\Korvanda\\settings.json.\n"
#else
    "The settings chosen in the window are kept in $XDG_CONFIG_HOME/korvanda/\n"
    "settings.json (~/.config/korvanda/settings.json without XDG_CONFIG_HOME).\n"
#endif
    "--output-mode and --flat-cents count for this run only: a change in the\n"
    "window saves that one change over the file's settings.\n";

// The option's value: after "=" in the same word, else the next word.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::size_t& i,
                                        std::string_view option) {
  // The caller has already matched the word with names_option, so a longer word must have "="
  // right after the option. "--flat-cents=40" has a 12-character option, so the value starts at 13
  // and is "40"; "--flat-cents=" gives an empty value, not a missing one.
  const std::string& word = args[i];
  if (word.size() > option.size()) return word.substr(option.size() + 1);
  if (i + 1 == args.size()) return std::nullopt;
  // Moves the caller's index on, so the loop does not read the value again as an option. The word
  // is taken whatever it looks like: "--output-mode --help" is a bad mode, not a call for help.
  return args[++i];
}

// The word names the option, alone or as "--option=value".
bool names_option(std::string_view word, std::string_view option) {
  // Without the "=" check a word such as "--flat-centsx" would pass as the option.
  return word == option ||
         (word.starts_with(option) && word.size() > option.size() && word[option.size()] == '=');
}

std::optional<int> flat_cents_named(const std::string& text) {
  int cents = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, cents);
  // The whole text has to be the number: "50c" stops before the end, while an empty text, "+50" or
  // a number too large for int gives an error.
  if (error != std::errc() || stop != end || !valid_flat_cents(cents)) return std::nullopt;
  return cents;
}

// Builds a new CommandLine, so options read before the bad word are dropped.
CommandLine usage_error(std::string problem) {
  CommandLine line;
  line.action = CommandLine::Action::UsageError;
  line.problem = std::move(problem);
  return line;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Asking for help or the version starts nothing and takes no guard, so it
    // answers while another copy runs.
    const std::string& word = args[i];
    if (word == "--version") {
      line.action = CommandLine::Action::Version;
      return line;
    }
    if (word == "--help") {
      line.action = CommandLine::Action::Help;
      return line;
    }
    if (word == "--no-window") {
      line.no_window = true;
    } else if (names_option(word, "--output-mode")) {
      const std::optional<std::string> value = option_value(args, i, "--output-mode");
      if (!value) return usage_error("--output-mode needs a value: single, mpe or mts");
      line.settings.output_mode = output_mode_named(*value);
      if (!line.settings.output_mode) {
        return usage_error("--output-mode must be single, mpe or mts, not '" + *value + "'");
      }
    } else if (names_option(word, "--flat-cents")) {
      const std::optional<std::string> value = option_value(args, i, "--flat-cents");
      if (!value) return usage_error("--flat-cents needs a value: a whole number from 1 to 99");
      line.settings.flat_cents = flat_cents_named(*value);
      if (!line.settings.flat_cents) {
        return usage_error("--flat-cents must be a whole number from 1 to 99, not '" + *value +
                           "'");
      }
    } else {
      // An unknown word carries no problem text, and run_program then prints the usage alone.
      return usage_error({});
    }
  }
  return line;
}

int run_program(int argc, char** argv, const SetupHook& setup) {
#ifdef _WIN32
  // The page line ends in "\n" on every platform, whoever reads it.
  (void)_setmode(_fileno(stdout), _O_BINARY);
#endif
  const CommandLine command_line =
      parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  switch (command_line.action) {
    case CommandLine::Action::Version:
      std::printf("Korvanda %s\n", KVD_VERSION);
      return 0;
    case CommandLine::Action::Help:
      std::printf("%s", HELP_TEXT);
      return 0;
    case CommandLine::Action::UsageError:
      if (!command_line.problem.empty()) {
        std::fprintf(stderr, "korvanda: %s\n", command_line.problem.c_str());
      }
      std::fprintf(stderr,
                   "usage: %s [--no-window | --help | --version]\n"
                   "       %s [--no-window] [--output-mode single|mpe|mts] [--flat-cents N]\n",
                   argv[0], argv[0]);
      // 2 marks a bad command line; failures while starting or running return 1.
      return 2;
    case CommandLine::Action::Run:
      break;
  }
  const bool no_window = command_line.no_window;

  // Held in this function until the shutdown at the end. A second copy finds it taken, says so and
  // exits with 0, as this is not counted as a failure.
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

  // The command handler keeps a reference to the registry, so it is declared before the server and
  // outlives the local page pointer. The server starts before setup runs, so a command can arrive
  // while no engine is registered yet.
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
  // Standard output into a pipe is buffered in blocks; without the flush a program waiting for the
  // address would not see it while this one runs.
  std::fflush(stdout);

  // Without a window the log also goes to stderr, one timed line each.
  const std::shared_ptr<LogEchoEmitter> events = LogEchoEmitter::to_stderr(page);
  setup(events, registry, command_line.settings, guard->fd());

  // Three outcomes: a usable window, a quiet false (always so with --no-window, which skips the
  // check), or a failure whose reason is reported below. The last two both serve the page to a
  // browser.
  const Result<bool> window = no_window ? Result<bool>(false) : window_available();
  const bool windowed = window.ok() && window.value();
  // Settled only now, after setup has had the emitter, because whether the log belongs on stderr
  // depends on the window check.
  events->decide(!windowed);
  if (!window.ok()) {
    // The page still works from a browser: say why there is no window, on
    // stderr and in the page's log.
    const std::string line =
        "no window (" + window.failure().description + ") - open the page address in a browser";
    std::fprintf(stderr, "%s\n", line.c_str());
    if (const std::shared_ptr<LogSink> log = registry.log()) log->log_line(line);
  }
  if (windowed) {
    // run_window occupies this thread, so another one waits for the stop request and makes the
    // window quit; control then still passes through the shutdown below. If the user closes the
    // window first, the watcher is left waiting and ends with the process.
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

  // The port goes with the process: what the keyboard holds ends at the DAW first.
  registry.let_go_at_end(END_DRAIN_LIMIT);
  page->stop();
  // Released after the page server has stopped, so a new copy cannot get the guard while this one
  // still serves the page.
  guard->release();
  return 0;
}

}  // namespace kvd
