#pragma once

namespace kvd {

// An open keyboard input delivering its messages to keyboard translation.
// Closing stops delivery; once close returns no further message arrives.
class KeyboardConnection {
 public:
  virtual ~KeyboardConnection() = default;
  virtual void close() noexcept = 0;
};

}  // namespace kvd
