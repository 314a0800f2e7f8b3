// libFuzzer target: a sequence of datagrams, from the peer or from another
// host, through every decision an AppleMIDI session makes on received bytes:
// invitation replies, the control listener's BY check and the open session's
// data port (CK answers, BY, RTP-MIDI), with the clock moving between them.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "phone/applemidi_packets.hpp"
#include "phone/applemidi_session.hpp"
#include "phone/applemidi_session_worker.hpp"

namespace {

constexpr kvd::net::Ipv4Address PEER = 0xC0A80114;
constexpr std::uint32_t SSRC = 0x01020304;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  kvd::MonoTime now{std::chrono::hours(1)};
  kvd::SessionProtocol session(PEER, SSRC, now);
  const kvd::SessionProtocol::MidiSink midi = [](std::span<const std::uint8_t> m) {
    check(!m.empty() && (m[0] & 0x80) != 0);
  };
  while (in.remaining_bytes() > 0) {
    const auto op = in.ConsumeIntegralInRange<int>(0, 3);
    const kvd::net::Ipv4Address from = in.ConsumeBool() ? PEER : PEER + 1;
    now += std::chrono::microseconds(in.ConsumeIntegralInRange<std::uint32_t>(0, 20'000'000));
    const auto length = in.ConsumeIntegralInRange<std::size_t>(0, kvd::SESSION_DATA_BUFFER);
    // Exactly the datagram's size, so a read past its end is caught.
    const std::vector<std::uint8_t> datagram = in.ConsumeBytes<std::uint8_t>(length);
    switch (op) {
      case 0:
        (void)kvd::read_invitation_reply(from, PEER, datagram);
        break;
      case 1:
        check(!kvd::is_bye_from_peer(from, PEER, datagram) || from == PEER);
        break;
      case 2: {
        const auto reaction = session.on_data(from, datagram, now, midi);
        check(from == PEER || (!reaction.ended && !reaction.reply));
        if (reaction.reply) {
          const auto answer = kvd::parse_clock_sync(*reaction.reply);
          check(answer && answer->ssrc == SSRC && (answer->count == 1 || answer->count == 2));
        }
        break;
      }
      default:
        if (const auto ck0 = session.clock_sync_due(now)) {
          check(kvd::parse_clock_sync(*ck0)->count == 0);
          session.clock_sync_sent(now);
        }
        break;
    }
  }
  return 0;
}
