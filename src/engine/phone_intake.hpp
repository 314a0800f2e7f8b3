#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kvd {

// Both phones: their MIDI, their sessions and what they log. The Engine's
// side of it is in phone_intake.cpp (log_line: log_sink.cpp).
class PhoneIntake {
 public:
  // One MIDI message from a phone: changes the quarter-flat set or the
  // transpose. Nothing a phone sends reaches the DAW.
  virtual void handle_phone_message(std::span<const std::uint8_t> message) = 0;
  // A tap on the phone page: flips one pitch class (0..11) in the
  // quarter-flat set, logged and published as a phone's CC 20 flag is, for
  // the notes played after it. False, and nothing changed, for any other number.
  virtual bool toggle_flat(int pitch_class) = 0;
  // An iPhone session opened (true), or ended or was refused (false).
  virtual void iphone_session(const std::string& name, bool connected) = 0;
  // A datagram came from an Android phone; only the first one changes anything.
  virtual void android_seen() = 0;
  virtual void log_line(std::string_view text) = 0;

 protected:
  ~PhoneIntake() = default;
};

}  // namespace kvd
