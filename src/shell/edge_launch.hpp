#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/quote_argument.hpp"

namespace kvd {

// How the Windows program shows its page: Microsoft Edge in app mode (a
// window with no browser frame), with a profile folder of Korvanda's own so
// that the window is a browser process of its own that ends when the window
// is closed. These are the decisions; src/shell/window_windows.cpp acts on
// them. Texts are UTF-8.

// Where Edge may be, in the order tried: what the system registers for
// msedge.exe (App Paths, the user's entry before the machine's), then the
// usual install folders under the two program-files folders. Empty values
// are left out.
struct EdgeLookup {
  std::function<std::optional<std::string>(const char* root)> app_path;  // root: "HKCU" or "HKLM"
  std::function<std::optional<std::string>(const char* name)> environment;
  std::function<bool(const std::string& path)> exists;
};
std::optional<std::string> find_edge(const EdgeLookup& lookup);

// The profile folder under %LOCALAPPDATA%; nullopt when that is not set.
std::optional<std::string> edge_profile_folder(const EdgeLookup& lookup);

// Screen coordinates in physical pixels; right and bottom are outside.
struct ScreenRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

struct ScreenPoint {
  int x = 0;
  int y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

// Where a window of `size` logical pixels stands centred in the work area
// (physical pixels) of a monitor at `dpi` (96 is a scale of 1), in Edge's
// logical screen coordinates: the work area's physical pixels divided by the
// scale, which holds for the primary monitor (its origin is 0,0). A window
// larger than the work area in a direction starts at its left or top edge.
ScreenPoint centred_window_position(const ScreenRect& work_area, WindowSize size, int dpi);

// The physical size a window of `current` physical pixels on a monitor at
// `dpi` is set back to so that it is at least `minimum` logical pixels;
// nullopt when it is large enough. A maximised or minimised window is left as
// it is: its size is the system's, not the user's.
std::optional<WindowSize> window_size_at_least(WindowSize current, WindowSize minimum, int dpi,
                                               bool maximised_or_minimised);

// The whole command line that starts Edge with the page: a window of `size`
// logical pixels, at `position` when one is known.
std::string edge_command_line(const std::string& edge, const std::string& page_url,
                              const std::string& profile_folder, WindowSize size,
                              std::optional<ScreenPoint> position);

}  // namespace kvd
