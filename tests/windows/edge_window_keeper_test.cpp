#include "shell/edge_window_keeper_windows.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kvd {
namespace {

const wchar_t* const TITLE = L"Korvanda \u00b7 Qelmar Sound";

std::wstring program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

std::wstring text_of(HWND window) {
  std::wstring text(256, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

WindowSize size_of(HWND window) {
  RECT bounds{};
  GetWindowRect(window, &bounds);
  return {bounds.right - bounds.left, bounds.bottom - bounds.top};
}

std::string describe(HWND window) {
  const WindowSize size = size_of(window);
  std::string text;
  for (const wchar_t c : text_of(window)) text += c < 128 ? static_cast<char>(c) : '?';
  return "\"" + text + "\" " + std::to_string(size.width) + "x" + std::to_string(size.height);
}

// The stand-in's windows: the one with a caption and the pop-up.
struct StandInWindows {
  DWORD process_id = 0;
  HWND main = nullptr;
  HWND popup = nullptr;
};

BOOL CALLBACK collect(HWND window, LPARAM found_address) {
  auto* found = reinterpret_cast<StandInWindows*>(found_address);
  DWORD process_id = 0;
  GetWindowThreadProcessId(window, &process_id);
  if (process_id != found->process_id || !IsWindowVisible(window)) return TRUE;
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  ((style & WS_CAPTION) == WS_CAPTION ? found->main : found->popup) = window;
  return TRUE;
}

// Handles this thread's messages (the keeper's events) until `done` holds;
// false if it does not within 10 s.
bool pump_until(const std::function<bool()>& done) {
  const ULONGLONG give_up = GetTickCount64() + 10'000;
  while (!done()) {
    if (GetTickCount64() > give_up) return false;
    MsgWaitForMultipleObjectsEx(0, nullptr, 50, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
  return true;
}

// Renames the window as the page does and waits until the keeper has set the
// title back: every event the stand-in announced before has been handled then.
bool renamed_and_kept(HWND window) {
  SetWindowTextW(window, L"Korvanda");
  return pump_until([&] { return text_of(window) == TITLE; });
}

class EdgeWindowKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::wstring command = L"\"" + program_folder() + L"kvd_announcing_window.exe\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                               nullptr, nullptr, &startup, &process_));
    windows_.process_id = process_.dwProcessId;
  }
  void TearDown() override {
    if (process_.hProcess == nullptr) return;
    TerminateProcess(process_.hProcess, 0);
    WaitForSingleObject(process_.hProcess, 5000);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }

  PROCESS_INFORMATION process_{};
  StandInWindows windows_;
};

TEST_F(EdgeWindowKeeperTest, KeepsTheTitleAndMinimumSizeOfTheProcessWindowOnly) {
  const EdgeWindowKeeper keeper("Korvanda · Qelmar Sound", {780, 580}, process_.dwProcessId);
  ResumeThread(process_.hThread);

  // Shown at 500×400 with the page's title: both are mended.
  ASSERT_TRUE(pump_until([&] {
    EnumWindows(collect, reinterpret_cast<LPARAM>(&windows_));
    return windows_.main != nullptr && text_of(windows_.main) == TITLE &&
           size_of(windows_.main) == WindowSize{780, 580};
  })) << (windows_.main == nullptr ? "no window"
                                   : "title or size not kept: " + describe(windows_.main));
  const HWND main = windows_.main;
  // The pop-up without a caption is left as it is.
  ASSERT_NE(windows_.popup, nullptr);
  EXPECT_EQ(text_of(windows_.popup), L"tooltip");
  EXPECT_EQ(size_of(windows_.popup), (WindowSize{120, 30}));

  // The page renames the window. (Maximised and minimised windows are left
  // alone by the size decision; Wine keeps a minimised window's size whatever
  // is asked, so that is tested with the decision itself.)
  EXPECT_TRUE(renamed_and_kept(main));

  // Made lower only: the height grows back, the width stays.
  SetWindowPos(main, nullptr, 0, 0, 900, 400, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(pump_until([&] { return size_of(main) == WindowSize{900, 580}; })) << describe(main);

  // While the user drags the frame the size is theirs; when they let go it
  // grows back.
  SendMessageW(main, WM_ENTERSIZEMOVE, 0, 0);
  SetWindowPos(main, nullptr, 0, 0, 600, 500, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ASSERT_TRUE(renamed_and_kept(main));
  EXPECT_EQ(size_of(main), (WindowSize{600, 500}));
  SendMessageW(main, WM_EXITSIZEMOVE, 0, 0);
  EXPECT_TRUE(pump_until([&] { return size_of(main) == WindowSize{780, 580}; })) << describe(main);
}

}  // namespace
}  // namespace kvd
