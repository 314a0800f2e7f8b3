#pragma once

// Edge shows the page's own title and knows no minimum size: hooks on the
// window events of the Edge process give its window the configured title
// whenever the page renames it, and grow it back to the minimum size when the
// user makes it smaller. Only top-level visible windows with a title bar are
// touched, not Edge's menus, tooltips or pop-ups.
#include <windows.h>

#include <array>
#include <string>

#include "shell/edge_launch.hpp"

namespace kvd {

// Out-of-context hooks run on the thread that set them, while it handles its
// messages (wait_pumping_messages). One keeper per thread at a time. Sizes
// are read in the thread's DPI awareness: per-monitor aware, they are the
// physical pixels window_size_at_least expects.
class EdgeWindowKeeper {
 public:
  // title: UTF-8; minimum: logical pixels.
  EdgeWindowKeeper(const std::string& title, WindowSize minimum, DWORD process_id);
  ~EdgeWindowKeeper();
  EdgeWindowKeeper(const EdgeWindowKeeper&) = delete;
  EdgeWindowKeeper& operator=(const EdgeWindowKeeper&) = delete;

  struct State {
    DWORD process_id = 0;
    std::wstring title;
    WindowSize minimum;
    bool moving_or_sizing = false;  // the user is dragging the frame
  };

 private:
  State state_;
  std::array<HWINEVENTHOOK, 3> hooks_{};
};

// Waits for one of `ends` while the thread's messages (the hooks' events)
// are handled; the index of the one that came.
DWORD wait_pumping_messages(const std::array<HANDLE, 2>& ends);

}  // namespace kvd
