// The window on Windows: the page in Microsoft Edge's app mode, a browser
// process of its own (its own profile folder) that Korvanda waits on, so that
// closing the window ends Korvanda. Where Edge cannot be started the default
// browser opens the page and an icon in the notification area offers
// "Open Korvanda" and "Quit".
#include <windows.h>
// after windows.h, which they need
#include <shellapi.h>
#include <shellscalingapi.h>

#include <array>
#include <atomic>
#include <optional>

#include "base/wide_text.hpp"
#include "shell/edge_launch.hpp"
#include "shell/edge_window_keeper_windows.hpp"
#include "shell/window.hpp"

namespace kvd {
namespace {

constexpr UINT TRAY_MESSAGE = WM_APP + 1;
constexpr UINT_PTR MENU_OPEN = 1;
constexpr UINT_PTR MENU_QUIT = 2;
constexpr int ICON_RESOURCE = 1;  // the program's icon in korvanda.rc

// Set by quit_window from any thread; run_window waits on it too.
HANDLE quit_event() {
  static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}
std::atomic<HWND> g_tray_window{nullptr};

std::optional<std::string> registry_app_path(const char* root) {
  const HKEY key = std::string_view(root) == "HKCU" ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  std::array<wchar_t, MAX_PATH * 2> value{};
  DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegGetValueW(key, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe",
                   nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return to_utf8(value.data());
}

std::optional<std::string> environment_value(const char* name) {
  const std::wstring wide_name = to_wide(name);
  std::array<wchar_t, 32768> value{};
  const DWORD n =
      GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
  if (n == 0 || n >= value.size()) return std::nullopt;
  return to_utf8(std::wstring_view(value.data(), n));
}

bool file_exists(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(to_wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

EdgeLookup system_lookup() { return {registry_app_path, environment_value, file_exists}; }

// Where the window starts: centred on the primary monitor, the one whose
// logical coordinates Edge's are for certain (its origin is 0,0). Coordinates
// here are physical: run_edge's thread is per-monitor DPI aware.
std::optional<ScreenPoint> centred_on_primary_monitor(const WindowConfig& config) {
  const HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (monitor == nullptr || !GetMonitorInfoW(monitor, &info)) return std::nullopt;
  UINT dpi_x = 0;
  UINT dpi_y = 0;
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) dpi_x = 0;
  const RECT& work = info.rcWork;
  return centred_window_position({work.left, work.top, work.right, work.bottom},
                                 {config.width, config.height}, static_cast<int>(dpi_x));
}

// Makes the calling thread per-monitor DPI aware while it lives, so that
// monitor and window coordinates are physical pixels.
class PhysicalPixels {
 public:
  PhysicalPixels()
      : previous_(SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {}
  ~PhysicalPixels() {
    if (previous_ != nullptr) SetThreadDpiAwarenessContext(previous_);
  }
  PhysicalPixels(const PhysicalPixels&) = delete;
  PhysicalPixels& operator=(const PhysicalPixels&) = delete;

 private:
  DPI_AWARENESS_CONTEXT previous_;
};

// Runs Edge with the page and waits until its window is closed or Korvanda
// quits (then Edge is ended with it). False when Edge could not be started.
bool run_edge(const WindowConfig& config, const std::function<void()>& on_shown) {
  const EdgeLookup lookup = system_lookup();
  const auto edge = find_edge(lookup);
  const auto profile = edge_profile_folder(lookup);
  if (!edge || !profile) return false;
  const PhysicalPixels physical_pixels;
  std::wstring command =
      to_wide(edge_command_line(*edge, config.url, *profile, {config.width, config.height},
                                centred_on_primary_monitor(config)));

  // Edge's helper processes live in a job that ends with Korvanda, so that no
  // window is left behind, whatever way Korvanda ends.
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                      nullptr, &startup, &process)) {
    CloseHandle(job);
    return false;
  }
  AssignProcessToJobObject(job, process.hProcess);
  // Set before Edge runs, so that its first window is seen.
  std::optional<EdgeWindowKeeper> keeper(std::in_place, config.title,
                                         WindowSize{config.min_width, config.min_height},
                                         process.dwProcessId);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  if (on_shown) on_shown();

  const std::array<HANDLE, 2> ends{process.hProcess, quit_event()};
  const DWORD which = wait_pumping_messages(ends);
  keeper.reset();
  if (which != 0) TerminateJobObject(job, 0);
  CloseHandle(process.hProcess);
  CloseHandle(job);
  return true;
}

void open_in_browser(const std::string& url) {
  ShellExecuteW(nullptr, L"open", to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

struct TrayState {
  std::string url;
  NOTIFYICONDATAW icon{};
};

void show_tray_menu(HWND window) {
  const HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, MENU_OPEN, L"Open Korvanda");
  AppendMenuW(menu, MF_STRING, MENU_QUIT, L"Quit");
  POINT at{};
  GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only if the window is in
  // front while it is open.
  SetForegroundWindow(window);
  TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
  DestroyMenu(menu);
}

LRESULT CALLBACK tray_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* state = reinterpret_cast<TrayState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case TRAY_MESSAGE:
      if (LOWORD(lparam) == WM_LBUTTONDBLCLK && state != nullptr) open_in_browser(state->url);
      if (LOWORD(lparam) == WM_RBUTTONUP || LOWORD(lparam) == WM_CONTEXTMENU) {
        show_tray_menu(window);
      }
      return 0;
    case WM_COMMAND:
      if (LOWORD(wparam) == MENU_OPEN && state != nullptr) open_in_browser(state->url);
      if (LOWORD(wparam) == MENU_QUIT) DestroyWindow(window);
      return 0;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      if (state != nullptr) Shell_NotifyIconW(NIM_DELETE, &state->icon);
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// The default browser shows the page; the notification-area icon is the
// program's only presence until "Quit".
bool run_tray(const WindowConfig& config, const std::function<void()>& on_shown) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = tray_procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"KorvandaTray";
  if (RegisterClassExW(&window_class) == 0) return false;
  const HWND window = CreateWindowExW(0, window_class.lpszClassName, L"Korvanda", 0, 0, 0, 0, 0,
                                      nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return false;

  TrayState state;
  state.url = config.url;
  state.icon.cbSize = sizeof state.icon;
  state.icon.hWnd = window;
  state.icon.uID = 1;
  state.icon.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
  state.icon.uCallbackMessage = TRAY_MESSAGE;
  state.icon.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(ICON_RESOURCE));
  if (state.icon.hIcon == nullptr) state.icon.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  lstrcpynW(state.icon.szTip, L"Korvanda", static_cast<int>(std::size(state.icon.szTip)));
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&state));
  Shell_NotifyIconW(NIM_ADD, &state.icon);
  g_tray_window.store(window);
  // A quit asked for before the window existed is not lost.
  if (WaitForSingleObject(quit_event(), 0) == WAIT_OBJECT_0) PostMessageW(window, WM_CLOSE, 0, 0);

  open_in_browser(config.url);
  if (on_shown) on_shown();
  MSG message{};
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  g_tray_window.store(nullptr);
  return true;
}

}  // namespace

Result<bool> window_available() { return true; }

std::string window_module_file() { return {}; }

bool run_window(const WindowConfig& config, const std::function<void()>& on_shown) {
  if (run_edge(config, on_shown)) return true;
  return run_tray(config, on_shown);
}

void quit_window() {
  SetEvent(quit_event());
  if (const HWND tray = g_tray_window.load()) PostMessageW(tray, WM_CLOSE, 0, 0);
}

bool show_message_dialog(const std::string& caption, const std::string& text) {
  return MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(caption).c_str(),
                     MB_ICONINFORMATION | MB_OK) > 0;
}

}  // namespace kvd
