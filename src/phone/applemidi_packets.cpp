/*
 * Translates between raw datagrams and AppleMIDI session packets, with fields in big-endian order.
 * The readers all rest on one check of signature and command word, so a short or foreign datagram
 * gives an empty or false result. The builders write fields in the same order as the parser reads
 * them.
 */
#include "phone/applemidi_packets.hpp"

#include <cstring>

#include "net/byte_reader.hpp"

namespace kvd {
namespace {

constexpr std::uint16_t SIGNATURE = 0xFFFF;
constexpr std::size_t INVITATION_HEADER = 16;

}  // namespace

std::optional<std::uint16_t> applemidi_command(std::span<const std::uint8_t> datagram) {
  net::ByteReader in(datagram);
  const auto signature = in.u16be();
  const auto command = in.u16be();
  // Testing the second read first also covers the first: a datagram too short for the signature
  // has no command either, so the dereference is valid.
  if (!command || *signature != SIGNATURE) return std::nullopt;
  return command;
}

bool is_applemidi_command(std::span<const std::uint8_t> datagram) {
  return applemidi_command(datagram).has_value();
}

bool is_command(std::span<const std::uint8_t> datagram, AppleMidiCommand command) {
  // An empty optional equals no value, so a datagram without a command matches nothing.
  return applemidi_command(datagram) == static_cast<std::uint16_t>(command);
}

std::optional<ClockSync> parse_clock_sync(std::span<const std::uint8_t> datagram) {
  // The size check makes every unchecked dereference below valid: 4 + 4 + 1 + 3 + 3 * 8 = 36
  // bytes. Bytes beyond that are ignored.
  if (datagram.size() < CLOCK_SYNC_SIZE || !is_command(datagram, AppleMidiCommand::ClockSync)) {
    return std::nullopt;
  }
  net::ByteReader in(datagram);
  in.skip(4);
  ClockSync sync;
  sync.ssrc = *in.u32be();
  sync.count = *in.u8();
  in.skip(3);
  sync.timestamp1 = *in.u64be();
  sync.timestamp2 = *in.u64be();
  sync.timestamp3 = *in.u64be();
  return sync;
}

std::vector<std::uint8_t> build_invitation(std::uint32_t token, std::uint32_t ssrc) {
  const std::size_t name_size = sizeof APPLEMIDI_SESSION_NAME;  // with its zero byte
  // 16 header bytes plus 9 for the name and its zero give 25.
  std::vector<std::uint8_t> packet(INVITATION_HEADER + name_size);
  net::ByteWriter out(packet);
  out.u16be(SIGNATURE);
  out.u16be(static_cast<std::uint16_t>(AppleMidiCommand::Invitation));
  out.u32be(APPLEMIDI_PROTOCOL_VERSION);
  out.u32be(token);
  out.u32be(ssrc);
  std::memcpy(packet.data() + INVITATION_HEADER, APPLEMIDI_SESSION_NAME, name_size);
  return packet;
}

ClockSyncPacket build_clock_sync(const ClockSync& sync) {
  ClockSyncPacket packet{};
  net::ByteWriter out(packet);
  out.u16be(SIGNATURE);
  out.u16be(static_cast<std::uint16_t>(AppleMidiCommand::ClockSync));
  out.u32be(sync.ssrc);
  out.u8(sync.count);
  // Three zero bytes pad the count to four, matching the skip(3) in the parser.
  out.u8(0);
  out.u16be(0);
  out.u64be(sync.timestamp1);
  out.u64be(sync.timestamp2);
  out.u64be(sync.timestamp3);
  return packet;
}

}  // namespace kvd
