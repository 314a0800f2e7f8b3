/*
 * Holds the visible, captioned top-level windows of one process to a given title and minimum size.
 * The constructor hooks that process's window events, on_window_event filters them and corrects
 * the window, and the destructor unhooks. Out-of-context hooks call back on the installing thread
 * while it retrieves messages, so a keeper is built and destroyed on one thread, which pumps
 * messages in between, as wait_pumping_messages does.
 */
#include "shell/edge_window_keeper_windows.hpp"

#include <utility>

#include "base/wide_text.hpp"

namespace kvd {
namespace {

// The hook callback gets no user pointer, so it finds its keeper here; a second keeper on the same
// thread would replace the first.
thread_local EdgeWindowKeeper::State* t_keeper = nullptr;

bool is_kept_window(HWND window, LONG object, LONG child) {
  if (t_keeper == nullptr || window == nullptr || object != OBJID_WINDOW || child != CHILDID_SELF) {
    return false;
  }
  DWORD process_id = 0;
  GetWindowThreadProcessId(window, &process_id);
  if (process_id != t_keeper->process_id) return false;
  if (GetAncestor(window, GA_ROOT) != window || !IsWindowVisible(window)) return false;
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  // WS_CAPTION combines two bits, WS_BORDER and WS_DLGFRAME; a window with only a border does not
  // pass.
  return (style & WS_CAPTION) == WS_CAPTION;
}

void keep_title(HWND window) {
  std::array<wchar_t, 256> shown{};
  GetWindowTextW(window, shown.data(), static_cast<int>(shown.size()));
  // Setting the title announces a name change too: the same text ends it.
  if (t_keeper->title == shown.data()) return;
  // A hung Edge does not hold this thread (it also waits for Korvanda's end).
  SendMessageTimeoutW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(t_keeper->title.c_str()),
                      SMTO_ABORTIFHUNG, 1000, nullptr);
}

void keep_minimum_size(HWND window) {
  RECT bounds{};
  if (!GetWindowRect(window, &bounds)) return;
  const auto wanted = window_size_at_least(
      {bounds.right - bounds.left, bounds.bottom - bounds.top}, t_keeper->minimum,
      static_cast<int>(GetDpiForWindow(window)), IsZoomed(window) || IsIconic(window));
  if (!wanted) return;
  // Asynchronous, so a hung window does not block this thread; once the size is reached, the
  // location change this raises asks for nothing more.
  SetWindowPos(window, nullptr, 0, 0, wanted->width, wanted->height,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
}

void CALLBACK on_window_event(HWINEVENTHOOK, DWORD event, HWND window, LONG object, LONG child,
                              DWORD, DWORD) {
  if (!is_kept_window(window, object, child)) return;
  switch (event) {
    case EVENT_OBJECT_SHOW:
      keep_title(window);
      keep_minimum_size(window);
      break;
    case EVENT_OBJECT_NAMECHANGE:
      keep_title(window);
      break;
    case EVENT_SYSTEM_MOVESIZESTART:
      t_keeper->moving_or_sizing = true;
      break;
    case EVENT_SYSTEM_MOVESIZEEND:
      t_keeper->moving_or_sizing = false;
      keep_minimum_size(window);
      break;
    case EVENT_OBJECT_LOCATIONCHANGE:
      // While the user drags the frame the size is theirs; it is checked when
      // they let go.
      if (!t_keeper->moving_or_sizing) keep_minimum_size(window);
      break;
    default:
      break;
  }
}

}  // namespace

EdgeWindowKeeper::EdgeWindowKeeper(const std::string& title, WindowSize minimum, DWORD process_id)
    : state_{process_id, to_wide(title), minimum} {
  t_keeper = &state_;
  const std::array<std::pair<DWORD, DWORD>, 3> ranges{{
      {EVENT_SYSTEM_MOVESIZESTART, EVENT_SYSTEM_MOVESIZEEND},
      {EVENT_OBJECT_SHOW, EVENT_OBJECT_SHOW},
      {EVENT_OBJECT_LOCATIONCHANGE, EVENT_OBJECT_NAMECHANGE},
  }};
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // A hook that fails is stored as null: the others still work and the destructor skips it.
    hooks_[i] = SetWinEventHook(ranges[i].first, ranges[i].second, nullptr, on_window_event,
                                process_id, 0, WINEVENT_OUTOFCONTEXT);
  }
}

EdgeWindowKeeper::~EdgeWindowKeeper() {
  for (const HWINEVENTHOOK hook : hooks_) {
    if (hook != nullptr) UnhookWinEvent(hook);
  }
  t_keeper = nullptr;
}

DWORD wait_pumping_messages(const std::array<HANDLE, 2>& ends) {
  for (;;) {
    const DWORD which = MsgWaitForMultipleObjectsEx(static_cast<DWORD>(ends.size()), ends.data(),
                                                    INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    // With two handles, WAIT_OBJECT_0 + 2 means messages are waiting; 0 or 1 is the index of the
    // handle that ended the wait, and WAIT_FAILED comes back unchanged.
    if (which != WAIT_OBJECT_0 + ends.size()) return which - WAIT_OBJECT_0;
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

}  // namespace kvd
