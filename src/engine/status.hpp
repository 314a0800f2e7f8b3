#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/control_state.hpp"

namespace kvd {

// The connections part of what the window shows, guarded by the status lock.
struct Connections {
  std::optional<std::string> keyboard;
  std::vector<std::string> keyboards_available;
  std::optional<std::string> output;
  std::optional<std::string> output_error;
  std::optional<std::string> iphone;
  bool android_connected = false;
  friend bool operator==(const Connections&, const Connections&) = default;
};

// What the window shows, as one record: the connections, then flats and
// transpose, which come from the control state itself. Serialised by
// status_json in exactly this member order.
struct Status : Connections {
  PitchClassSet flats;
  std::int8_t transpose = 0;

  friend bool operator==(const Status&, const Status&) = default;
};

inline Status compose_status(Connections c, ControlView v) {
  Status s;
  static_cast<Connections&>(s) = std::move(c);
  s.flats = v.flats;
  s.transpose = v.transpose;
  return s;
}

}  // namespace kvd
