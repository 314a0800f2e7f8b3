#include "shell/edge_launch.hpp"

#include <algorithm>
#include <cstdint>

namespace kvd {
namespace {

constexpr std::int64_t BASE_DPI = 96;

std::int64_t usable_dpi(int dpi) { return dpi > 0 ? dpi : BASE_DPI; }

// Division rounding towards minus and plus infinity (coordinates may be
// negative on a monitor left of or above the primary one).
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }

// The start of a span of `length` centred in [low, high), never before low.
std::int64_t centred_start(std::int64_t low, std::int64_t high, std::int64_t length) {
  return low + std::max<std::int64_t>(0, (high - low - length) / 2);
}

}  // namespace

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

ScreenPoint centred_window_position(const ScreenRect& work_area, WindowSize size, int dpi) {
  const std::int64_t scale = usable_dpi(dpi);
  // The logical work area lies inside the physical one: its edges are rounded
  // inwards.
  const std::int64_t left = ceil_div(std::int64_t{work_area.left} * BASE_DPI, scale);
  const std::int64_t top = ceil_div(std::int64_t{work_area.top} * BASE_DPI, scale);
  const std::int64_t right = floor_div(std::int64_t{work_area.right} * BASE_DPI, scale);
  const std::int64_t bottom = floor_div(std::int64_t{work_area.bottom} * BASE_DPI, scale);
  return {static_cast<int>(centred_start(left, right, size.width)),
          static_cast<int>(centred_start(top, bottom, size.height))};
}

std::optional<WindowSize> window_size_at_least(WindowSize current, WindowSize minimum, int dpi,
                                               bool maximised_or_minimised) {
  if (maximised_or_minimised) return std::nullopt;
  const std::int64_t scale = usable_dpi(dpi);
  // Rounded up: never a pixel below the logical minimum.
  const auto physical = [scale](int logical) {
    return static_cast<int>(ceil_div(std::int64_t{logical} * scale, BASE_DPI));
  };
  const WindowSize wanted{std::max(current.width, physical(minimum.width)),
                          std::max(current.height, physical(minimum.height))};
  if (wanted == current) return std::nullopt;
  return wanted;
}

std::string edge_command_line(const std::string& edge, const std::string& page_url,
                              const std::string& profile_folder, WindowSize size,
                              std::optional<ScreenPoint> position) {
  std::vector<std::string> args{
      edge,
      "--app=" + page_url,
      "--user-data-dir=" + profile_folder,
      "--window-size=" + std::to_string(size.width) + "," + std::to_string(size.height),
  };
  if (position) {
    args.push_back("--window-position=" + std::to_string(position->x) + "," +
                   std::to_string(position->y));
  }
  // A profile of its own would otherwise greet the user on first start.
  args.emplace_back("--no-first-run");
  args.emplace_back("--no-default-browser-check");
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line += ' ';
    line += quote_argument(arg);
  }
  return line;
}

}  // namespace kvd
