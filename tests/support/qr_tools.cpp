#include "qr_tools.hpp"

#ifdef _WIN32
// The relay's header brings winsock2.h, which must come before windows.h.
// clang-format off
#include "relayed_child_process.hpp"
#include <windows.h>
// clang-format on
#else
#include "child_process.hpp"
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace kvd::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto TOOL_TIME = 30s;
constexpr int QUIET_MODULES = 4;

// Every line a tool prints until it closes its output, and its exit code.
struct ToolRun {
  std::vector<std::string> lines;
  int exit_code = -1;
};

ToolRun run_tool(const std::vector<std::string>& argv) {
  ChildProcess child(argv);
  ToolRun run;
  while (auto line = child.read_line("", TOOL_TIME)) run.lines.push_back(std::move(*line));
  const int status = child.wait();
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The path a Linux tool opens for a file this program wrote.
std::string tool_path(const std::filesystem::path& path) {
#ifdef _WIN32
  // Wine's own call: the Unix name of a Windows path.
  using UnixName = char*(CDECL*)(const wchar_t*);
  const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr)
    throw std::runtime_error("not under Wine: no Unix path for " + path.string());
  char* name = unix_name(path.c_str());
  if (name == nullptr) throw std::runtime_error("no Unix path for " + path.string());
  std::string text(name);
  HeapFree(GetProcessHeap(), 0, name);
  return text;
#else
  return path.string();
#endif
}

// A binary PGM image of the code with its quiet zone.
std::string pgm_image(const QrRows& rows) {
  const std::size_t modules = rows.size() + 2 * QUIET_MODULES;
  const std::size_t pixels = modules * PIXELS_PER_MODULE;
  std::string image = "P5\n" + std::to_string(pixels) + " " + std::to_string(pixels) + "\n255\n";
  for (std::size_t y = 0; y < pixels; ++y) {
    const std::size_t row = y / PIXELS_PER_MODULE;
    for (std::size_t x = 0; x < pixels; ++x) {
      const std::size_t column = x / PIXELS_PER_MODULE;
      const bool inside = row >= QUIET_MODULES && column >= QUIET_MODULES &&
                          row - QUIET_MODULES < rows.size() &&
                          column - QUIET_MODULES < rows[row - QUIET_MODULES].size();
      const bool dark = inside && rows[row - QUIET_MODULES][column - QUIET_MODULES] == '1';
      image.push_back(static_cast<char>(dark ? 0 : 255));
    }
  }
  return image;
}

}  // namespace

namespace {

// Why a tool cannot run here: not installed, or under Wine no relay to run it.
std::optional<std::string> tool_missing(const std::vector<std::string>& version_argv,
                                        const std::string& package) {
#ifdef _WIN32
  if (std::getenv("KVD_PEER_RELAY_PORT") == nullptr) {
    return "no peer relay runs the Linux tool " + version_argv.front() +
           " for this Windows program (tests/windows/wine-netns-run starts one when "
           "KVD_PEER_RELAY_PORT is set)";
  }
#endif
  try {
    if (run_tool(version_argv).exit_code == 0) return std::nullopt;
  } catch (const std::exception&) {
    // Cannot be started: said below.
  }
  return version_argv.front() + " (Debian package " + package +
         ") is not installed, so this QR code check cannot run; scripts/test installs it";
}

}  // namespace

std::optional<std::string> qr_decoder_missing() {
  return tool_missing({"zbarimg", "--nodbus", "--version"}, "zbar-tools");
}

std::optional<std::string> qrencode_tool_missing() {
  return tool_missing({"qrencode", "--version"}, "qrencode");
}

std::optional<std::string> read_qr_code(const QrRows& rows) {
  std::random_device random;
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("kvd-qr-" + std::to_string(random()) + ".pgm");
  {
    std::ofstream out(file, std::ios::binary);
    out << pgm_image(rows);
    if (!out) throw std::runtime_error("cannot write " + file.string());
  }
  ToolRun run;
  try {
    run = run_tool(
        {"zbarimg", "--nodbus", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", tool_path(file)});
  } catch (...) {
    std::filesystem::remove(file);
    throw;
  }
  std::filesystem::remove(file);
  // zbarimg's exit code 4: the image held no code it could read.
  if (run.exit_code == 4) return std::nullopt;
  if (run.exit_code != 0 || run.lines.empty()) {
    throw std::runtime_error("zbarimg failed with exit code " + std::to_string(run.exit_code));
  }
  return run.lines.front();
}

QrRows qrencode_tool_rows(const std::string& text) {
  // ASCII art: each module two characters wide, '#' dark.
  const ToolRun run = run_tool({"qrencode", "-t", "ASCII", "-l", "M", "-m", "0", "-o", "-", text});
  if (run.exit_code != 0) {
    throw std::runtime_error("qrencode failed with exit code " + std::to_string(run.exit_code));
  }
  QrRows rows;
  for (const std::string& line : run.lines) {
    if (line.empty()) continue;
    std::string row;
    for (std::size_t i = 0; i < line.size(); i += 2) row.push_back(line[i] == '#' ? '1' : '0');
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kvd::testing
