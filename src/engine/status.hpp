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

// What the window shows, as one record. Serialised by status_json in exactly
// this member order. flats and transpose come from the control state itself.
struct Status {
  std::optional<std::string> keyboard;
  std::vector<std::string> keyboards_available;
  std::optional<std::string> output;
  std::optional<std::string> output_error;
  std::optional<std::string> iphone;
  bool android_connected = false;
  PitchClassSet flats;
  std::int8_t transpose = 0;

  friend bool operator==(const Status&, const Status&) = default;
};

inline Status compose_status(Connections c, ControlView v) {
  return {std::move(c.keyboard),
          std::move(c.keyboards_available),
          std::move(c.output),
          std::move(c.output_error),
          std::move(c.iphone),
          c.android_connected,
          v.flats,
          v.transpose};
}

}  // namespace kvd
