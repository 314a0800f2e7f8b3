// A stand-in for Edge's window in the keeper's test: a captioned top-level
// window, first shown at 500×400, beside a pop-up without a caption. Windows
// announces window events itself; Wine announces few of them across
// processes, so this program announces them as Windows would. It runs until
// it is ended.
#include <windows.h>

namespace {

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const LRESULT result = DefWindowProcW(window, message, wparam, lparam);
  DWORD event = 0;
  switch (message) {
    case WM_SETTEXT:
      event = EVENT_OBJECT_NAMECHANGE;
      break;
    case WM_WINDOWPOSCHANGED:
      event = EVENT_OBJECT_LOCATIONCHANGE;
      break;
    case WM_ENTERSIZEMOVE:
      event = EVENT_SYSTEM_MOVESIZESTART;
      break;
    case WM_EXITSIZEMOVE:
      event = EVENT_SYSTEM_MOVESIZEEND;
      break;
    default:
      break;
  }
  if (event != 0) NotifyWinEvent(event, window, OBJID_WINDOW, CHILDID_SELF);
  return result;
}

HWND show(const wchar_t* title, DWORD style, int width, int height) {
  const HWND window = CreateWindowExW(0, L"KvdAnnouncingWindow", title, style, 20, 20, width,
                                      height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ShowWindow(window, SW_SHOWNOACTIVATE);
  NotifyWinEvent(EVENT_OBJECT_SHOW, window, OBJID_WINDOW, CHILDID_SELF);
  return window;
}

}  // namespace

int wmain() {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"KvdAnnouncingWindow";
  if (RegisterClassExW(&window_class) == 0) return 1;
  // The pop-up first: once the main window is seen, the pop-up's events were.
  if (show(L"tooltip", WS_POPUP, 120, 30) == nullptr) return 1;
  if (show(L"Korvanda", WS_OVERLAPPEDWINDOW, 500, 400) == nullptr) return 1;
  MSG message{};
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
