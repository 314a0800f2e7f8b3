#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kvd {

// A single-producer single-consumer queue of whole MIDI messages in a fixed
// byte buffer: the key path pushes, a driver's real-time thread pops. Neither
// side allocates, locks or waits; a message that does not fit is refused whole.
class MessageRing {
 public:
  // capacity_bytes is rounded up to a power of two; each message takes four
  // bytes of length on top of its own.
  explicit MessageRing(std::size_t capacity_bytes);

  // Producer side. False (and nothing queued) when the ring lacks room.
  bool push(const std::uint8_t* bytes, std::uint32_t length) noexcept;

  // Consumer side: the length of the oldest message, or -1 when none waits.
  std::int64_t front_length() const noexcept;
  // Consumer side: copies the oldest message into out (which holds at least
  // front_length() bytes; null only drops it) and removes it.
  void pop(std::uint8_t* out) noexcept;

 private:
  void write_at(std::size_t pos, const std::uint8_t* bytes, std::size_t length) noexcept;
  void read_at(std::size_t pos, std::uint8_t* out, std::size_t length) const noexcept;

  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::atomic<std::size_t> head_{0};  // total bytes ever pushed; written by the producer
  std::atomic<std::size_t> tail_{0};  // total bytes ever popped; written by the consumer
};

}  // namespace kvd
