#pragma once

#include <chrono>
#include <string_view>

namespace kvd {

// The window's side of publication: one call per event, with the event name
// ("status", "log" or "note") and its payload already written as JSON text.
// The engine ignores the result; false (or an exception) only means the event
// was lost.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual bool emit(std::string_view event, std::string_view payload_json) = 0;
  // Waits at most limit until every event emitted so far has left for the
  // window (written to its connection); true when it has. For a caller about
  // to end or replace the process. An emitter that hands events on at once
  // has nothing to wait for.
  virtual bool flush(std::chrono::milliseconds limit) {
    (void)limit;
    return true;
  }
};

}  // namespace kvd
