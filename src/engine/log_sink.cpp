// The Engine as a LogSink (and PhoneIntake's log): lines queued for the window.
#include "engine/log_sink.hpp"

#include <string>

#include "engine/engine.hpp"

namespace kvd {

void Engine::log_line(std::string_view text) {
  std::string line(text);
  events_.push_log(line);
  // `line` now holds an old buffer of the queue's, freed here outside its lock.
  events_.wake();
}

void Engine::flush_log() {
  (void)drain_ui_events();
  if (!window_) return;
  try {
    (void)window_->flush(LAST_LINES_WAIT);
  } catch (...) {
    // The edge to the window: nothing may escape it. The window could not
    // say; the caller goes on as after a time-out.
  }
}

}  // namespace kvd
