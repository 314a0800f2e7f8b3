#pragma once

#include <cstdint>
#include <variant>

#include "engine/pitch_class_set.hpp"

namespace kvd {

// The engine's report of one change made by a keyboard or phone message.
struct MaqamUpdate {
  PitchClassSet flats;
  friend bool operator==(const MaqamUpdate&, const MaqamUpdate&) = default;
};
struct Transpose {
  std::int8_t value;
  friend bool operator==(const Transpose&, const Transpose&) = default;
};
struct Note {
  std::uint8_t pressed;
  std::uint8_t played;
  std::int32_t cents;
  friend bool operator==(const Note&, const Note&) = default;
};
using UiEvent = std::variant<MaqamUpdate, Transpose, Note>;

}  // namespace kvd
