#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <span>

namespace kvd {

// The longest channel message passed on from a keyboard: data bytes as they
// came, which no keyboard driver makes longer than three.
inline constexpr std::size_t MAX_PASSED_THROUGH = 64;

class DawBytes;

// Where the DAW's bytes go, one whole MIDI message at a time, in the order
// they must leave. Sending never throws; a sink that cannot take a message
// drops it.
class DawSink {
 public:
  virtual void send(std::span<const std::uint8_t> message) noexcept = 0;
  // Every message of one keyboard message, in order; a sink with a lock of
  // its own takes it once for them all.
  virtual void send_all(const DawBytes& bytes) noexcept;
  // Waits, at most `limit`, until what was sent so far has left for the DAW:
  // for a sink that hands its messages to another thread (a JACK cycle).
  // Never called under an engine lock.
  virtual void drain(std::chrono::milliseconds limit) noexcept { (void)limit; }

 protected:
  ~DawSink() = default;
};

// A few DAW messages held inline, so the key path never allocates: what one
// keyboard message sends (a bend or a note's tuning entry and its note-on;
// in the per-note modes the note-offs of notes it ends first).
class DawBytes final : public DawSink {
 public:
  static constexpr std::size_t MAX_BYTES = 576;
  static constexpr std::size_t MAX_MESSAGES = 6;

  // Adds one message, its status byte and then its data bytes; false (and
  // nothing added) when it does not fit.
  bool add(std::uint8_t status, std::span<const std::uint8_t> data) {
    if (count_ == MAX_MESSAGES || data.size() + 1 > MAX_BYTES - used_) return false;
    bytes_[used_] = status;
    std::copy(data.begin(), data.end(), bytes_.begin() + used_ + 1);
    lengths_[count_++] = static_cast<std::uint16_t>(data.size() + 1);
    used_ += data.size() + 1;
    return true;
  }
  bool add(const std::array<std::uint8_t, 3>& message) {
    return add(message[0], std::span<const std::uint8_t>(message).subspan(1));
  }
  void send(std::span<const std::uint8_t> message) noexcept override {
    if (!message.empty()) (void)add(message[0], message.subspan(1));
  }

  bool empty() const { return count_ == 0; }
  std::size_t count() const { return count_; }
  std::span<const std::uint8_t> message(std::size_t i) const {
    std::size_t at = 0;
    for (std::size_t k = 0; k < i; ++k) at += lengths_[k];
    return {bytes_.data() + at, lengths_[i]};
  }
  // Calls f with each message's bytes, in the order they must leave.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < count_; ++i) f(message(i));
  }

 private:
  // Left uninitialised: only the bytes added are ever read, and clearing
  // the whole room would cost the key path more than translating a key.
  std::array<std::uint8_t, MAX_BYTES> bytes_;
  std::array<std::uint16_t, MAX_MESSAGES> lengths_;
  std::size_t count_ = 0;
  std::size_t used_ = 0;
};

inline void DawSink::send_all(const DawBytes& bytes) noexcept {
  bytes.for_each([&](std::span<const std::uint8_t> m) { send(m); });
}

}  // namespace kvd
