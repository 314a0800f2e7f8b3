#pragma once

#include <chrono>
#include <string_view>

namespace kvd {

// How long flush_log waits for the window to take the last lines.
inline constexpr std::chrono::milliseconds LAST_LINES_WAIT{500};

// Where log lines go: iPhone discovery, the update check, the settings store.
// The Engine's side of it is in log_sink.cpp.
class LogSink {
 public:
  // Queues one "log" line for the window. Never waits on the window.
  virtual void log_line(std::string_view text) = 0;
  // Hands every line queued so far to the window on the calling thread and
  // waits, at most LAST_LINES_WAIT, until they have left for it: for a caller
  // that is about to end or replace the program.
  virtual void flush_log() = 0;

 protected:
  ~LogSink() = default;
};

}  // namespace kvd
