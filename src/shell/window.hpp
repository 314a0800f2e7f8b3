#pragma once

#include <functional>
#include <string>

#include "base/result.hpp"

namespace kvd {

struct WindowConfig {
  std::string title = "Korvanda · Qelmar Sound";
  int width = 980;
  int height = 720;
  int min_width = 780;
  int min_height = 580;
  std::string url;     // the page to show
  std::string origin;  // navigation outside it is refused, e.g. "http://127.0.0.1:1234"
};

// Whether this build has a window at all and a display to put it on, or,
// when a window was wanted and could not be made ready (the window module
// missing or unusable), why not. On Linux the window's toolkit is loaded
// here, and only when the environment names a display.
Result<bool> window_available();

// The window module file the running program loads its window from (the
// first of its places that exists), for an update to replace with the
// program. Empty where the window is no module of its own (Windows, a build
// without a window) or none is installed.
std::string window_module_file();

// Opens the one window, calls on_shown once it exists, and runs the event
// loop on the calling thread until the window is closed or quit_window() is
// called. Returns false if no window could be made.
bool run_window(const WindowConfig& config, const std::function<void()>& on_shown);

// Ends run_window's loop; safe from any thread, and from a signal handler
// thread.
void quit_window();

// The "already running" message as a dialog; false when there is no display.
bool show_message_dialog(const std::string& caption, const std::string& text);

}  // namespace kvd
