#include "shell/edge_launch.hpp"

namespace kvd {

std::optional<std::string> find_edge(const EdgeLookup& lookup) {
  std::vector<std::string> candidates;
  for (const char* root : {"HKCU", "HKLM"}) {
    if (auto path = lookup.app_path(root); path && !path->empty()) candidates.push_back(*path);
  }
  for (const char* folder : {"ProgramFiles(x86)", "ProgramFiles"}) {
    if (auto base = lookup.environment(folder); base && !base->empty()) {
      candidates.push_back(*base + "\\Microsoft\\Edge\\Application\\msedge.exe");
    }
  }
  for (const auto& path : candidates) {
    if (lookup.exists(path)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> edge_profile_folder(const EdgeLookup& lookup) {
  auto base = lookup.environment("LOCALAPPDATA");
  if (!base || base->empty()) return std::nullopt;
  return *base + "\\Korvanda\\Window";
}

std::string edge_command_line(const std::string& edge, const std::string& page_url,
                              const std::string& profile_folder, int width, int height) {
  const std::vector<std::string> args{
      edge,
      "--app=" + page_url,
      "--user-data-dir=" + profile_folder,
      "--window-size=" + std::to_string(width) + "," + std::to_string(height),
      // A profile of its own would otherwise greet the user on first start.
      "--no-first-run",
      "--no-default-browser-check",
  };
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line += ' ';
    line += quote_argument(arg);
  }
  return line;
}

}  // namespace kvd
