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

// The whole command line that starts Edge with the page.
std::string edge_command_line(const std::string& edge, const std::string& page_url,
                              const std::string& profile_folder, int width, int height);

}  // namespace kvd
