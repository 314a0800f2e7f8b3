#pragma once

namespace kvd {

// An open keyboard delivering its messages to keyboard translation.
// Closing stops delivery; once close returns no further message arrives.
class KeyboardConnection {
 public:
  virtual ~KeyboardConnection() = default;
  virtual void close() noexcept = 0;
  // True once the MIDI system went away under the keyboard (a JACK server that
  // stopped): nothing arrives any more, even should a new server list a
  // keyboard port of the same name.
  virtual bool lost() const noexcept { return false; }
};

}  // namespace kvd
