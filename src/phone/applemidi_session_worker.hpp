#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "engine/phone_intake.hpp"
#include "net/ipv4.hpp"
#include "net/udp_socket.hpp"
#include "phone/applemidi_session.hpp"

namespace kvd {

inline constexpr std::uint16_t APPLEMIDI_FIRST_PORT = 5090;
inline constexpr int APPLEMIDI_PORT_PAIRS = 25;  // 5090/5091 up to 5138/5139
inline constexpr std::size_t INVITATION_REPLY_BUFFER = 1024;
inline constexpr std::size_t SESSION_DATA_BUFFER = 2048;

// Production values by default; tests shorten the waits and inject the clock
// and the random source.
struct AppleMidiOptions {
  std::uint16_t first_port = APPLEMIDI_FIRST_PORT;
  int port_pairs = APPLEMIDI_PORT_PAIRS;
  std::chrono::milliseconds receive_timeout{1000};
  int invitation_attempts = INVITATION_ATTEMPTS;
  MonoTime::duration sync_interval = CLOCK_SYNC_INTERVAL;
  std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
  std::function<std::uint32_t()> random;  // empty: the system's random device
  // Whether a session that never opened (its invitation refused or
  // unanswered) is reported disconnected. Off while looking for a lost phone
  // again: it was reported disconnected when it was lost.
  bool report_unopened = true;
};

// One AppleMIDI session towards a phone, run on the calling thread until it
// ends: binds a local port pair, invites the phone on its control port and
// then on its data port, keeps the clocks in step, hands every decoded MIDI
// message to the phone intake and reports its opening and ending there.
// `active` is set false when the session ends; clearing it from outside ends
// an open session as the phone's BY would. Returns how the session ended.
SessionEnd applemidi_session_worker(std::string name, net::Ipv4Address peer_address,
                                    std::uint16_t peer_control_port,
                                    std::shared_ptr<PhoneIntake> phone,
                                    std::shared_ptr<std::atomic<bool>> active,
                                    AppleMidiOptions options = {});

// Watches the session's control port (its own duplicate of the socket) for
// the peer's BY while `active` is true; on BY sets `active` false. Never sends.
void control_listener(net::UdpSocket control, net::Ipv4Address peer,
                      std::shared_ptr<std::atomic<bool>> active);

}  // namespace kvd
