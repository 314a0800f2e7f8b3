#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/midi_message.hpp"
#include "net/byte_reader.hpp"

namespace kvd {

inline constexpr std::size_t RTP_HEADER_SIZE = 12;

// Walks the MIDI command section of one RTP-MIDI datagram and hands every
// complete message to `deliver` (a callable taking std::span<const uint8_t>),
// in order. Only the command list is read: RTP header fields other than the
// version, delta-time values and the recovery journal are skipped. Decoding
// stops at the first thing that cannot be a message; what was delivered
// before stays delivered. No state is kept between datagrams and nothing is
// allocated.
template <class Deliver>
void decode_rtp_midi(std::span<const std::uint8_t> datagram, Deliver&& deliver) {
  constexpr std::uint8_t BIG_LENGTH = 0x80;
  constexpr std::uint8_t FIRST_HAS_DELTA = 0x20;
  constexpr std::uint8_t LENGTH_MASK = 0x0F;
  constexpr std::uint8_t DELTA_GOES_ON = 0x80;  // another byte of the delta time follows

  if (datagram.size() <= RTP_HEADER_SIZE || (datagram[0] >> 6) != 2) return;
  net::ByteReader header(datagram);
  header.skip(RTP_HEADER_SIZE);
  const std::uint8_t flags = *header.u8();
  std::size_t length = flags & LENGTH_MASK;
  if (flags & BIG_LENGTH) {
    const auto low = header.u8();
    if (!low) return;
    length = (length << 8) | *low;
  }
  net::ByteReader list = header.take_up_to(length);

  bool delta_next = (flags & FIRST_HAS_DELTA) != 0;
  std::optional<std::uint8_t> running_status;
  std::array<std::uint8_t, 3> message{};
  while (!list.at_end()) {
    if (delta_next) {
      while (list.peek().value_or(0) & DELTA_GOES_ON) list.skip(1);
      list.skip(1);  // the delta time's last byte
      if (list.at_end()) return;
    }
    delta_next = true;
    const std::uint8_t b = *list.peek();
    if (b == SYSTEM_EXCLUSIVE) {
      // System exclusive runs through its end, or to the end of the list.
      deliver(*list.bytes(list.length_through(END_OF_EXCLUSIVE)));
      continue;
    }
    std::uint8_t status;
    if (is_status_byte(b)) {
      status = b;
      list.skip(1);
    } else if (running_status) {
      status = *running_status;
    } else {
      return;  // a data byte with no status to run on
    }
    running_status = status;
    const std::size_t n = midi_data_length(status);
    const auto data = list.bytes(n);
    if (!data) return;  // incomplete last message
    message[0] = status;
    std::copy(data->begin(), data->end(), message.begin() + 1);
    deliver(std::span<const std::uint8_t>(message.data(), n + 1));
  }
}

// The same, collected into a list.
std::vector<std::vector<std::uint8_t>> decode_rtp_midi(std::span<const std::uint8_t> datagram);

}  // namespace kvd
