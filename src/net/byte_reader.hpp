#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kvd::net {

// Reads bytes received from outside. Every read is bounds-checked: asking for
// more than is left gives nullopt (or false) and leaves the position where it
// was, so a parser can never read outside the datagram it was given.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  std::optional<std::uint8_t> peek() const {
    if (at_end()) return std::nullopt;
    return bytes_[pos_];
  }
  std::optional<std::uint8_t> u8() {
    auto b = peek();
    if (b) ++pos_;
    return b;
  }
  std::optional<std::uint16_t> u16be() { return big_endian<std::uint16_t>(); }
  std::optional<std::uint32_t> u32be() { return big_endian<std::uint32_t>(); }
  std::optional<std::uint64_t> u64be() { return big_endian<std::uint64_t>(); }

  // The next n bytes, or nullopt when fewer are left.
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
    if (n > remaining()) return std::nullopt;
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  bool skip(std::size_t n) { return bytes(n).has_value(); }

  // A reader over the next n bytes, or over all that is left when fewer are;
  // this reader moves past them.
  ByteReader take_up_to(std::size_t n) {
    const std::size_t count = std::min(n, remaining());
    ByteReader sub(bytes_.subspan(pos_, count));
    pos_ += count;
    return sub;
  }

  // How many bytes from here up to and including the first `value`, or all
  // that is left when `value` does not occur.
  std::size_t length_through(std::uint8_t value) const {
    const auto rest = bytes_.subspan(pos_);
    const auto it = std::find(rest.begin(), rest.end(), value);
    return it == rest.end() ? rest.size() : static_cast<std::size_t>(it - rest.begin()) + 1;
  }

 private:
  template <class T>
  std::optional<T> big_endian() {
    auto raw = bytes(sizeof(T));
    if (!raw) return std::nullopt;
    T value = 0;
    for (std::uint8_t b : *raw) value = static_cast<T>((value << 8) | b);
    return value;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Writes big-endian integers into a fixed buffer whose size the caller chose
// for the packet being built; writing past its end is a programming fault.
class ByteWriter {
 public:
  explicit ByteWriter(std::span<std::uint8_t> out) : out_(out) {}
  std::size_t position() const { return pos_; }

  void u8(std::uint8_t v) {
    assert(pos_ < out_.size());
    out_[pos_++] = v;
  }
  void u16be(std::uint16_t v) { put(v, 2); }
  void u32be(std::uint32_t v) { put(v, 4); }
  void u64be(std::uint64_t v) { put(v, 8); }

 private:
  void put(std::uint64_t v, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
      u8(static_cast<std::uint8_t>(v >> shift));
    }
  }
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

}  // namespace kvd::net
