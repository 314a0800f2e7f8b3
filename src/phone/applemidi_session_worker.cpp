#include "phone/applemidi_session_worker.hpp"

#include <array>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base/detached_thread.hpp"

namespace kvd {
namespace {

using net::Arrival;
using net::Ipv4Endpoint;
using net::UdpSocket;

struct PortPair {
  UdpSocket control;
  UdpSocket data;
};

std::optional<PortPair> bind_port_pair(const AppleMidiOptions& options) {
  for (int i = 0; i < options.port_pairs; ++i) {
    const int control_port = options.first_port + 2 * i;
    if (control_port + 1 > 0xFFFF) break;
    auto control = UdpSocket::bind({net::IPV4_ANY, static_cast<std::uint16_t>(control_port)});
    if (!control.ok()) continue;
    auto data = UdpSocket::bind({net::IPV4_ANY, static_cast<std::uint16_t>(control_port + 1)});
    if (!data.ok()) continue;  // the first closes with it
    return PortPair{std::move(control).value(), std::move(data).value()};
  }
  return std::nullopt;
}

std::uint32_t system_random() {
  static thread_local std::random_device device;
  return device();
}

// Sends the invitation and waits for OK or NO, up to `attempts` times. An
// invitation the system cannot send ends the inviting, unless the phone's
// host is only out of reach for now: that attempt then goes unanswered.
InvitationReply invite(UdpSocket& socket, Ipv4Endpoint to, std::span<const std::uint8_t> invitation,
                       int attempts) {
  std::array<std::uint8_t, INVITATION_REPLY_BUFFER> buffer;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (const auto sent = socket.send_to(invitation, to);
        !sent.ok() && !net::is_unreachable(sent.failure())) {
      return InvitationReply::NoAnswer;
    }
    const auto received = socket.receive(buffer);
    const Arrival* r = net::datagram_of(received);
    if (r == nullptr) continue;
    const auto reply = read_invitation_reply(r->from.address, to.address, {buffer.data(), r->size});
    if (reply != InvitationReply::NoAnswer) return reply;
  }
  return InvitationReply::NoAnswer;
}

// Runs the open session on the data socket until it ends; says how.
SessionEnd run_open_session(UdpSocket& data, Ipv4Endpoint peer_data, std::uint32_t ssrc,
                            PhoneIntake& phone, std::atomic<bool>& active,
                            const AppleMidiOptions& options) {
  const Clock& clock = *options.clock;
  SessionProtocol protocol(peer_data.address, ssrc, clock.now(), options.sync_interval);
  const SessionProtocol::MidiSink midi = [&](std::span<const std::uint8_t> message) {
    phone.handle_phone_message(message);
  };
  std::vector<std::uint8_t> buffer(SESSION_DATA_BUFFER);
  while (active.load()) {
    const MonoTime now = clock.now();
    // A phone whose host vanished (Wi-Fi lost, the app killed with no BY and
    // no refusal) answers nothing: the session ends as on BY.
    if (protocol.peer_lost(now)) return SessionEnd::PhoneSilent;
    if (const auto ck0 = protocol.clock_sync_due(now)) {
      // A phone out of reach for now gets its chance: the CK 0 counts as
      // sent, and unanswered until the phone is heard again.
      if (const auto sent = data.send_to(*ck0, peer_data);
          !sent.ok() && !net::is_unreachable(sent.failure())) {
        return SessionEnd::SendFailed;
      }
      protocol.clock_sync_sent(now);
    }
    const auto received = data.receive(buffer);
    if (!received.ok()) {
      // The host or its network out of reach (an ICMP error for an earlier
      // send) is left to the clock synchronisations to judge. Anything else
      // ends the session; among these, the refusal Linux reports (with
      // IP_RECVERR) after the phone's data port turned a CK 0 away because
      // the app had closed it.
      if (net::is_unreachable(received.failure())) continue;
      return SessionEnd::ReceiveFailed;
    }
    const Arrival& r = received.value();
    switch (r.kind) {
      case Arrival::Kind::TimedOut:
        continue;
      case Arrival::Kind::TooLong:
        // Too long for any RTP-MIDI packet the phone sends: the session ends,
        // but only a datagram from the phone itself can end it.
        if (r.from.address == peer_data.address) return SessionEnd::ReceiveFailed;
        continue;
      case Arrival::Kind::Datagram:
        break;
    }
    const auto reaction =
        protocol.on_data(r.from.address, {buffer.data(), r.size}, clock.now(), midi);
    if (reaction.reply) (void)data.send_to(*reaction.reply, peer_data);
    if (reaction.ended) return SessionEnd::Bye;
  }
  return SessionEnd::Bye;  // the control listener saw BY
}

}  // namespace

void control_listener(UdpSocket control, net::Ipv4Address peer,
                      std::shared_ptr<std::atomic<bool>> active) {
  try {
    std::array<std::uint8_t, INVITATION_REPLY_BUFFER> buffer;
    while (active->load()) {
      const auto received = control.receive(buffer);
      const Arrival* r = net::datagram_of(received);
      if (r != nullptr && is_bye_from_peer(r->from.address, peer, {buffer.data(), r->size})) {
        active->store(false);
      }
    }
  } catch (...) {
    // A thread's body: nothing may escape it; the session ends with it.
    active->store(false);
  }
  control.close();
}

SessionEnd applemidi_session_worker(std::string name, net::Ipv4Address peer_address,
                                    std::uint16_t peer_control_port,
                                    std::shared_ptr<PhoneIntake> phone,
                                    std::shared_ptr<std::atomic<bool>> active,
                                    AppleMidiOptions options) {
  // Set once the phone may have been told about: from then on every way out
  // reports the session disconnected, exactly once.
  bool report_end = false;
  SessionEnd end = SessionEnd::Failed;
  std::jthread listener;
  try {
    auto ports = bind_port_pair(options);
    if (!ports) {
      phone->log_line("no free local UDP ports for AppleMIDI");
      active->store(false);
      return SessionEnd::NoFreePorts;
    }
    report_end = options.report_unopened;
    (void)ports->control.set_receive_timeout(options.receive_timeout);
    (void)ports->data.set_receive_timeout(options.receive_timeout);
    (void)ports->data.report_send_errors();

    const auto random = options.random ? options.random : system_random;
    const std::uint32_t ssrc = random();
    const std::uint32_t token = random();
    const auto invitation = build_invitation(token, ssrc);
    const Ipv4Endpoint peer_control{peer_address, peer_control_port};
    const Ipv4Endpoint peer_data{peer_address, static_cast<std::uint16_t>(peer_control_port + 1)};

    InvitationReply reply =
        invite(ports->control, peer_control, invitation, options.invitation_attempts);
    if (reply == InvitationReply::Accepted) {
      reply = invite(ports->data, peer_data, invitation, options.invitation_attempts);
    }
    if (reply != InvitationReply::Accepted) {
      end = reply == InvitationReply::Refused ? SessionEnd::Refused : SessionEnd::Unanswered;
    } else if (auto duplicate = ports->control.duplicate(); !duplicate.ok()) {
      phone->log_line("clone ctrl: " + duplicate.failure().text());
    } else {
      report_end = true;
      phone->iphone_session(name, true);
      auto started = try_start_thread<std::jthread>(control_listener, std::move(duplicate).value(),
                                                    peer_address, active);
      // Without its listener the session fails like any other loss of the phone.
      if (started.ok()) {
        listener = std::move(started).value();
        end = run_open_session(ports->data, peer_data, ssrc, *phone, *active, options);
      }
    }
  } catch (...) {
    // The session thread's body: nothing may escape it. A failure inside the
    // session (out of memory) ends it like any other loss of the phone.
  }
  active->store(false);
  if (report_end) {
    try {
      phone->iphone_session(name, false);
    } catch (...) {
      // The session thread's body: nothing may escape it.
    }
  }
  // The sockets closed as `ports` went out of scope above; the listener sees
  // `active` false within one receive time-out and is joined on the way out.
  return end;
}

}  // namespace kvd
