/*
 * Decides what each datagram or instant means for an AppleMIDI session, leaving sockets and
 * waiting to the caller. Free functions judge invitation replies and sign-offs; SessionProtocol
 * runs the open session. Its caller checks peer_lost, then clock_sync_due, and reports a sent
 * packet through clock_sync_sent, while on_data clears the unanswered count those sends raise.
 */
#include "phone/applemidi_session.hpp"

#include "phone/rtp_midi.hpp"

namespace kvd {
namespace {

constexpr std::size_t MINIMUM_DATAGRAM = 4;

bool from_peer(net::Ipv4Address from, net::Ipv4Address peer,
               std::span<const std::uint8_t> datagram) {
  // Only the address is compared, not the port.
  return from == peer && datagram.size() >= MINIMUM_DATAGRAM;
}

}  // namespace

InvitationReply read_invitation_reply(net::Ipv4Address from, net::Ipv4Address peer,
                                      std::span<const std::uint8_t> datagram) {
  if (!from_peer(from, peer, datagram)) return InvitationReply::NoAnswer;
  if (is_command(datagram, AppleMidiCommand::Accepted)) return InvitationReply::Accepted;
  if (is_command(datagram, AppleMidiCommand::Refused)) return InvitationReply::Refused;
  return InvitationReply::NoAnswer;
}

bool is_bye_from_peer(net::Ipv4Address from, net::Ipv4Address peer,
                      std::span<const std::uint8_t> datagram) {
  return from_peer(from, peer, datagram) && is_command(datagram, AppleMidiCommand::Bye);
}

bool lost_without_goodbye(SessionEnd end) {
  switch (end) {
    case SessionEnd::PhoneSilent:
    case SessionEnd::ReceiveFailed:
    case SessionEnd::SendFailed:
    case SessionEnd::Failed:
      return true;
    case SessionEnd::Running:
    case SessionEnd::NoFreePorts:
    case SessionEnd::Refused:
    case SessionEnd::Unanswered:
    case SessionEnd::Bye:
      return false;
  }
  // The switch has no default and names each enumerator; this return covers a value outside them.
  return false;
}

std::uint64_t session_timestamp(MonoTime start, MonoTime now) {
  // Without this, a negative difference would turn into a huge unsigned value.
  if (now <= start) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
  // Rounds down: 1,234,567 microseconds give 12345.
  return static_cast<std::uint64_t>(us) / 100;
}

SessionProtocol::SessionProtocol(net::Ipv4Address peer, std::uint32_t ssrc, MonoTime start,
                                 MonoTime::duration sync_interval)
    : peer_(peer), ssrc_(ssrc), start_(start), sync_interval_(sync_interval) {}

std::optional<ClockSyncPacket> SessionProtocol::clock_sync_due(MonoTime now) const {
  // A gap of exactly the interval is not yet due. Nothing is recorded here, so the packet stays
  // due until clock_sync_sent is called.
  if (last_sync_ && now - *last_sync_ <= sync_interval_) return std::nullopt;
  return clock_sync(0, session_timestamp(start_, now), 0, 0);
}

bool SessionProtocol::peer_lost(MonoTime now) const {
  // Waiting until the next one is due gives the last synchronisation a full interval to be
  // answered: with a limit of 3, the loss shows when a fourth would go out.
  return unanswered_syncs_ >= CLOCK_SYNC_UNANSWERED_LIMIT && clock_sync_due(now).has_value();
}

SessionProtocol::Reaction SessionProtocol::on_data(net::Ipv4Address from,
                                                   std::span<const std::uint8_t> datagram,
                                                   MonoTime now, const MidiSink& midi) {
  Reaction reaction;
  if (!from_peer(from, peer_, datagram)) return reaction;
  // Reset before the content is looked at, so even an unknown command or undecodable packet from
  // the peer counts as a sign of life.
  unanswered_syncs_ = 0;  // the phone is still there
  if (!is_applemidi_command(datagram)) {
    decode_rtp_midi(datagram, midi);
    return reaction;
  }
  if (is_command(datagram, AppleMidiCommand::Bye)) {
    reaction.ended = true;
  } else if (const auto ck = parse_clock_sync(datagram)) {
    // The exchange only keeps the peer's clock in step; no latency or offset
    // is computed here, and an answer is not matched to our own CK 0.
    const std::uint64_t ts = session_timestamp(start_, now);
    // Each answer keeps the timestamps received and adds ours in the next slot: count 0 with t1
    // yields count 1 with t1, ts, 0. A count of 2 or more gets no reply, which ends the exchange.
    if (ck->count == 0) {
      reaction.reply = clock_sync(1, ck->timestamp1, ts, 0);
    } else if (ck->count == 1) {
      reaction.reply = clock_sync(2, ck->timestamp1, ck->timestamp2, ts);
    }
  }
  return reaction;
}

ClockSyncPacket SessionProtocol::clock_sync(std::uint8_t count, std::uint64_t t1, std::uint64_t t2,
                                            std::uint64_t t3) const {
  // Carries our own SSRC in replies too, not the one received.
  return build_clock_sync(ClockSync{ssrc_, count, t1, t2, t3});
}

}  // namespace kvd
