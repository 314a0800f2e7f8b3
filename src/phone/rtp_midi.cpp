/*
 * Copies each decoded message into a list, because the decoder reuses its buffer for the next one.
 */
#include "phone/rtp_midi.hpp"

namespace kvd {

std::vector<std::vector<std::uint8_t>> decode_rtp_midi(std::span<const std::uint8_t> datagram) {
  std::vector<std::vector<std::uint8_t>> messages;
  decode_rtp_midi(datagram, [&](std::span<const std::uint8_t> m) {
    messages.emplace_back(m.begin(), m.end());
  });
  return messages;
}

}  // namespace kvd
