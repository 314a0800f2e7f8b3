#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/clock.hpp"
#include "net/ipv4.hpp"
#include "phone/applemidi_packets.hpp"

namespace kvd {

inline constexpr int INVITATION_ATTEMPTS = 6;
inline constexpr std::chrono::seconds CLOCK_SYNC_INTERVAL{8};
// Clock synchronisations the phone may leave unanswered in a row before it
// counts as gone: with CK 0 every 8 to 9 s, about 24 to 27 s of silence.
inline constexpr int CLOCK_SYNC_UNANSWERED_LIMIT = 3;

// The decisions of one AppleMIDI session, with no sockets and no sleeping:
// datagrams and instants go in, packets to send, MIDI messages and the end of
// the session come out. The worker that owns the sockets moves the bytes.
//
//   Binding --pair bound--> Inviting --OK on control, then OK on data--> Open
//      |                       |  NO, 6 unanswered attempts or send failure
//      | no free pair          v                                          |
//      +-------------------> Ended <-- BY on either port, receive error,--+
//                                      failed CK 0 send, a silent phone
//
// Only datagrams from the peer's address count; everything else is dropped.
// A host or network reported unreachable (a phone briefly off Wi-Fi) ends
// nothing by itself: a send so refused counts as sent and unanswered, and only
// the unanswered clock synchronisations end the session.

// How a session ended (its end state, with the reason), as its worker
// reports it to whoever started it.
enum class SessionEnd : std::uint8_t {
  Running,        // not ended yet
  NoFreePorts,    // no local port pair: nobody was invited
  Refused,        // the phone answered an invitation with NO
  Unanswered,     // 6 invitations without an answer, or one that could not be sent
  Bye,            // the phone signed off: BY on either port
  PhoneSilent,    // the phone left the clock synchronisations unanswered
  ReceiveFailed,  // the data port failed (a CK 0 refused) or the phone sent too much
  SendFailed,     // a CK 0 could not be sent
  Failed,         // a failure inside the session (a thread, memory)
};

// Whether an open session ended with the phone lost without a word: one that
// may well come back (an app suspended on screen lock, then resumed).
bool lost_without_goodbye(SessionEnd end);

enum class InvitationReply { Accepted, Refused, NoAnswer };

// What one datagram received while an invitation is out means: OK or NO from
// the peer; anything else (other sender, too short, another command, an
// RTP packet) is no answer and uses up the attempt.
InvitationReply read_invitation_reply(net::Ipv4Address from, net::Ipv4Address peer,
                                      std::span<const std::uint8_t> datagram);

// The control listener's one question: is this the peer signing off?
bool is_bye_from_peer(net::Ipv4Address from, net::Ipv4Address peer,
                      std::span<const std::uint8_t> datagram);

// 100-microsecond units since the session opened, as CK packets carry them.
std::uint64_t session_timestamp(MonoTime start, MonoTime now);

class SessionProtocol {
 public:
  using MidiSink = std::function<void(std::span<const std::uint8_t>)>;

  struct Reaction {
    std::optional<ClockSyncPacket> reply;  // to the peer's data port
    bool ended = false;                    // the peer said BY
  };

  // `start` is the instant both invitations were accepted.
  SessionProtocol(net::Ipv4Address peer, std::uint32_t ssrc, MonoTime start,
                  MonoTime::duration sync_interval = CLOCK_SYNC_INTERVAL);

  // The CK 0 to send now, if a synchronisation is due: at once after opening,
  // then at the first check after more than the interval since the last one.
  std::optional<ClockSyncPacket> clock_sync_due(MonoTime now) const;
  // The CK 0 went out at `now`.
  void clock_sync_sent(MonoTime now) {
    last_sync_ = now;
    ++unanswered_syncs_;
  }
  // Whether the phone has gone silent: a synchronisation is due and nothing
  // has come from the phone since the last CLOCK_SYNC_UNANSWERED_LIMIT went
  // out. Any datagram from the phone counts as an answer, a late CK 1 to an
  // earlier round as much as MIDI; the session then ends instead of sending.
  bool peer_lost(MonoTime now) const;

  // One datagram received on the data port. RTP-MIDI messages go to `midi`
  // in order, before this returns.
  Reaction on_data(net::Ipv4Address from, std::span<const std::uint8_t> datagram, MonoTime now,
                   const MidiSink& midi);

 private:
  ClockSyncPacket clock_sync(std::uint8_t count, std::uint64_t t1, std::uint64_t t2,
                             std::uint64_t t3) const;

  net::Ipv4Address peer_;
  std::uint32_t ssrc_;
  MonoTime start_;
  MonoTime::duration sync_interval_;
  std::optional<MonoTime> last_sync_;
  int unanswered_syncs_ = 0;  // CK 0 sent since the phone was last heard
};

}  // namespace kvd
