#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/event_emitter.hpp"

namespace kvd {

// Without a window the log is also written to stderr: an emitter in front of
// the page server that forwards every event unchanged and, for each "log"
// event, writes one line "HH:MM:SS <text>" (local time).
//
// Whether there is a window is known only after the engine has started, so
// until decide() the lines are kept (at most max_held, the oldest giving
// way); decide(true) writes them and echoes from then on, decide(false)
// drops them and echoes nothing.
class LogEchoEmitter final : public EventEmitter {
 public:
  using WriteLine = std::function<void(std::string_view line)>;  // without its "\n"
  using TimeOfDay = std::function<std::string()>;                // "HH:MM:SS"

  LogEchoEmitter(std::shared_ptr<EventEmitter> next, WriteLine write, TimeOfDay time_of_day,
                 std::size_t max_held = 200);

  // stderr and the local wall-clock time.
  static std::shared_ptr<LogEchoEmitter> to_stderr(std::shared_ptr<EventEmitter> next);

  // Returns what the next emitter returned.
  bool emit(std::string_view event, std::string_view payload_json) override;
  // The next emitter's flush; the echo itself is written at once.
  bool flush(std::chrono::milliseconds limit) override;

  void decide(bool echo);

 private:
  enum class Mode { holding, echoing, quiet };

  const std::shared_ptr<EventEmitter> next_;
  const WriteLine write_;
  const TimeOfDay time_of_day_;
  const std::size_t max_held_;

  std::mutex mutex_;
  Mode mode_ = Mode::holding;
  std::vector<std::string> held_;
};

// The local wall-clock time of day, "HH:MM:SS".
std::string local_time_of_day();

}  // namespace kvd
