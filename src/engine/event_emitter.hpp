#pragma once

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
};

}  // namespace kvd
