#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "engine/bridge.hpp"
#include "engine/pitch_class_set.hpp"

namespace kvd {

// The engine's report of one change, handed from translation and the phone
// intake to publication once every lock has been released.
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

// Each emits through bridge.app on the calling thread and must be called with
// no Bridge lock held. A failed emission is dropped: the event is lost and the
// state changed before it stands.
void log_line(Bridge& bridge, std::string_view text);
void publish_status(Bridge& bridge);
void publish_event(Bridge& bridge, const UiEvent& event);

// The transpose as the log writes it, sign always shown: "+0", "+5", "-3".
std::string signed_text(int value);

}  // namespace kvd
