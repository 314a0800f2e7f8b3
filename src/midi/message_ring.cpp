/*
 * Queues messages, each behind its four-byte length, in a byte ring. push() writes length and
 * bytes, then publishes both by moving head_; pop() copies the oldest message out and frees its
 * space by moving tail_. The counters run on past the buffer's end and are masked on access, so
 * head_ - tail_ is the number of bytes in use.
 */
#include "midi/message_ring.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kvd {

// Masking with size_ - 1 needs a power of two: a capacity of 100 becomes 128, and 0 becomes 16.
MessageRing::MessageRing(std::size_t capacity_bytes)
    : size_(std::bit_ceil(std::max<std::size_t>(capacity_bytes, 16))),
      buffer_(new std::uint8_t[size_]) {}

void MessageRing::write_at(std::size_t pos, const std::uint8_t* bytes,
                           std::size_t length) noexcept {
  const std::size_t at = pos & (size_ - 1);
  // A run may wrap: with size_ 16, pos 30 and length 4, at is 14, so two bytes go to the end and
  // two to the start.
  const std::size_t first = std::min(length, size_ - at);
  std::memcpy(buffer_.get() + at, bytes, first);
  std::memcpy(buffer_.get(), bytes + first, length - first);
}

void MessageRing::read_at(std::size_t pos, std::uint8_t* out, std::size_t length) const noexcept {
  const std::size_t at = pos & (size_ - 1);
  const std::size_t first = std::min(length, size_ - at);
  std::memcpy(out, buffer_.get() + at, first);
  std::memcpy(out + first, buffer_.get(), length - first);
}

bool MessageRing::push(const std::uint8_t* bytes, std::uint32_t length) noexcept {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  // Pairs with the release in pop(): space counts as free only once the consumer has finished
  // copying from it.
  const std::size_t used = head - tail_.load(std::memory_order_acquire);
  if (size_ - used < sizeof length + std::size_t{length}) return false;
  write_at(head, reinterpret_cast<const std::uint8_t*>(&length), sizeof length);
  write_at(head + sizeof length, bytes, length);
  head_.store(head + sizeof length + length, std::memory_order_release);
  return true;
}

std::int64_t MessageRing::front_length() const noexcept {
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  if (head_.load(std::memory_order_acquire) == tail) return -1;
  std::uint32_t length = 0;
  read_at(tail, reinterpret_cast<std::uint8_t*>(&length), sizeof length);
  return length;
}

void MessageRing::pop(std::uint8_t* out) noexcept {
  const std::int64_t length = front_length();
  if (length < 0) return;
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  if (out) read_at(tail + sizeof(std::uint32_t), out, static_cast<std::size_t>(length));
  tail_.store(tail + sizeof(std::uint32_t) + static_cast<std::size_t>(length),
              std::memory_order_release);
}

}  // namespace kvd
