// The window on Linux with WebKitGTK: the toolkit lives in korvanda-window.so,
// loaded the first time a window or the "already running" dialog is wanted.
// Without it the program runs as with --no-window.
#include "shell/window_module_loader.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

#include "shell/page_assets.hpp"
#include "shell/window.hpp"

namespace kvd {
namespace {

// The desktop's name for the program: the .desktop file's name and its
// StartupWMClass.
constexpr const char* DESKTOP_NAME = "korvanda";
constexpr const char* DESKTOP_CLASS = "Korvanda";

// The module once loaded, for quit_window.
std::atomic<const KvdWindowModule*> g_module{nullptr};

// A window needs an X or Wayland display; without one named in the
// environment the module (and with it GTK and WebKitGTK) is never loaded.
bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

Result<const KvdWindowModule*> open_module(const std::filesystem::path& file) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Failure{why != nullptr ? why : file.string() + ": cannot be loaded"};
  }
  auto entry = reinterpret_cast<KvdWindowModuleEntry>(dlsym(handle, WINDOW_MODULE_ENTRY));
  const KvdWindowModule* module = entry != nullptr ? entry() : nullptr;
  if (module == nullptr || module->version != WINDOW_MODULE_VERSION) {
    dlclose(handle);
    return Failure{file.string() + ": not a window module of this version"};
  }
  return module;
}

// Loads the module for the running program and gives it the program's
// identity.
Result<const KvdWindowModule*> load_own_window_module() {
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Failure{"the program's own path is unknown"};
  Result<const KvdWindowModule*> loaded = load_window_module(window_module_candidates(executable));
  if (!loaded.ok()) return loaded;
  const KvdWindowModule* module = loaded.value();
  const std::string_view icon = embedded_icon_png();
  module->set_identity(DESKTOP_NAME, DESKTOP_CLASS,
                       reinterpret_cast<const unsigned char*>(icon.data()), icon.size());
  g_module = module;
  return module;
}

// Loads the module once, on the first call with a display named; later calls
// see the same outcome. Null while no display is named.
Result<const KvdWindowModule*> window_module() {
  if (!display_named()) return static_cast<const KvdWindowModule*>(nullptr);
  static const Result<const KvdWindowModule*> loaded = load_own_window_module();
  return loaded;
}

// The loaded module, or null when there is none to use.
const KvdWindowModule* usable_window_module() {
  const Result<const KvdWindowModule*> module = window_module();
  return module.ok() ? module.value() : nullptr;
}

}  // namespace

std::vector<std::filesystem::path> window_module_candidates(
    const std::filesystem::path& executable) {
  const std::filesystem::path dir = executable.parent_path();
  return {dir / WINDOW_MODULE_FILE,
          (dir / KVD_WINDOW_MODULE_RELATIVE_DIR / WINDOW_MODULE_FILE).lexically_normal()};
}

Result<const KvdWindowModule*> load_window_module(
    const std::vector<std::filesystem::path>& candidates) {
  std::string first_error;
  for (const auto& file : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) continue;
    auto opened = open_module(file);
    if (opened.ok()) return opened;
    if (first_error.empty()) first_error = opened.failure().description;
  }
  return Failure{first_error.empty() ? std::string(WINDOW_MODULE_FILE) + " not found"
                                     : first_error};
}

std::string window_module_file() {
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  for (const auto& file : window_module_candidates(executable)) {
    if (std::filesystem::is_regular_file(file, ec)) return file.string();
  }
  return {};
}

Result<bool> window_available() {
  const Result<const KvdWindowModule*> module = window_module();
  if (!module.ok()) return module.failure();
  return module.value() != nullptr && module.value()->available() != 0;
}

bool run_window(const WindowConfig& config, const std::function<void()>& on_shown) {
  const KvdWindowModule* module = usable_window_module();
  if (module == nullptr) return false;
  const KvdWindowRequest request{config.title.c_str(),
                                 config.width,
                                 config.height,
                                 config.min_width,
                                 config.min_height,
                                 config.url.c_str(),
                                 config.origin.c_str(),
                                 [](void* context) {
                                   const auto* shown =
                                       static_cast<const std::function<void()>*>(context);
                                   if (*shown) (*shown)();
                                 },
                                 const_cast<std::function<void()>*>(&on_shown)};
  return module->run(&request) != 0;
}

void quit_window() {
  // Only ever called once a window runs, so the module is loaded by then.
  if (const KvdWindowModule* module = g_module.load()) module->quit();
}

bool show_message_dialog(const std::string& caption, const std::string& text) {
  const KvdWindowModule* module = usable_window_module();
  return module != nullptr && module->message_dialog(caption.c_str(), text.c_str()) != 0;
}

}  // namespace kvd
