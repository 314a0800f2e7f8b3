/*
 * Turns console events and calls to request_stop into one event that the waiting thread sleeps on.
 * catch_stop_requests creates that event, so it must succeed before anyone waits.
 */
#include <windows.h>

#include "app/stop_request.hpp"

namespace kvd {
namespace {

// Manual reset: once asked, every later wait returns at once.
HANDLE g_stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD kind) {
  switch (kind) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      request_stop();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

bool catch_stop_requests() {
  g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stop_event == nullptr) return false;
  return SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

void request_stop() {
  // A request made before the event exists is dropped.
  if (g_stop_event != nullptr) SetEvent(g_stop_event);
}

void wait_for_stop_request() { WaitForSingleObject(g_stop_event, INFINITE); }

}  // namespace kvd
