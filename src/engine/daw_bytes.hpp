#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace kvd {

// What one keyboard message sends to the DAW: nothing, one message, or a
// pitch bend and its note-on, held inline so the key path never allocates.
// A passed-through channel message keeps whatever data bytes it came with, up
// to the inline room; a longer one (no keyboard driver delivers such a thing)
// is not sent at all rather than sent cut short.
class DawBytes {
 public:
  static constexpr std::size_t MAX_BYTES = 64;
  static constexpr std::size_t MAX_MESSAGES = 2;

  // Adds one message, its status byte and then its data bytes; false (and
  // nothing added) when it does not fit.
  bool add(std::uint8_t status, std::span<const std::uint8_t> data) {
    if (count_ == MAX_MESSAGES || data.size() + 1 > MAX_BYTES - used_) return false;
    bytes_[used_] = status;
    std::copy(data.begin(), data.end(), bytes_.begin() + used_ + 1);
    lengths_[count_++] = static_cast<std::uint8_t>(data.size() + 1);
    used_ += data.size() + 1;
    return true;
  }
  bool add(const std::array<std::uint8_t, 3>& message) {
    return add(message[0], std::span<const std::uint8_t>(message).subspan(1));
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
  std::array<std::uint8_t, MAX_BYTES> bytes_{};
  std::array<std::uint8_t, MAX_MESSAGES> lengths_{};
  std::size_t count_ = 0;
  std::size_t used_ = 0;
};

}  // namespace kvd
