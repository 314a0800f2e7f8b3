// The window as a loadable module (Linux: korvanda-window.so, GTK 3 and
// WebKitGTK). The program loads it only when it is about to show a window or
// the "already running" dialog, so a start with no window never maps the
// toolkit. Plain C across the boundary: one exported function hands back a
// table of functions, and a module built for another table is refused by its
// version.
#pragma once

#include <cstddef>

extern "C" {

struct KvdWindowRequest {
  const char* title;
  int width;
  int height;
  int min_width;
  int min_height;
  const char* url;                  // the page to show
  const char* origin;               // navigation outside it is refused
  void (*on_shown)(void* context);  // once the window exists; may be null
  void* context;
};

// Every text is UTF-8 and only borrowed for the call.
struct KvdWindowModule {
  unsigned version;  // KVD_WINDOW_MODULE_VERSION
  // The program's name for the desktop (X11 WM_CLASS instance and class,
  // Wayland app id) and its icon as PNG bytes, for every window and dialog
  // made afterwards. Called before anything else.
  void (*set_identity)(const char* name, const char* window_class, const unsigned char* icon_png,
                       std::size_t icon_size);
  // Non-zero when there is a display to put a window on.
  int (*available)();
  // Shows the window and runs its loop until it is closed or quit is called;
  // zero when no window could be made.
  int (*run)(const KvdWindowRequest* request);
  // Ends run's loop; safe from any thread.
  void (*quit)();
  // A modal information dialog with one OK button; zero with no display.
  int (*message_dialog)(const char* caption, const char* text);
};

using KvdWindowModuleEntry = const KvdWindowModule* (*)();

}  // extern "C"

namespace kvd {

inline constexpr unsigned WINDOW_MODULE_VERSION = 1;
inline constexpr const char* WINDOW_MODULE_ENTRY = "kvd_window_module";
inline constexpr const char* WINDOW_MODULE_FILE = "korvanda-window.so";

}  // namespace kvd
