#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>

#include "base/worker_pause.hpp"
#include "engine/phone_intake.hpp"
#include "net/udp_socket.hpp"

namespace kvd {

inline constexpr std::uint16_t ANDROID_PORT = 9009;
inline constexpr std::size_t ANDROID_DATAGRAM_MAX = 64;
inline constexpr std::uint8_t ANDROID_KEEP_ALIVE = 0xFE;
inline constexpr std::array<std::uint8_t, 4> ANDROID_REPLY_TAG{'K', 'V', 'D', 'A'};

// Production values by default. Tests pick a short retry, watch the waits and
// stop the worker, which in the program runs for ever.
struct AndroidLinkOptions {
  std::uint16_t port = ANDROID_PORT;
  std::chrono::milliseconds retry_interval{3000};
  // When stop can be requested, receives wake every `stop_poll` so that the
  // worker notices; otherwise a receive waits with no time-out.
  std::stop_token stop;
  std::chrono::milliseconds stop_poll{50};
  Pause pause;  // how to wait between two binds; empty: a wait that stop cuts short
};

// Binds 0.0.0.0:port, retrying every retry interval while it is taken; logs
// the busy line after the first failure and the acquired line once it
// succeeds after one. Gives nullopt only when told to stop.
std::optional<net::UdpSocket> acquire_android_port(PhoneIntake& phone,
                                                   const AndroidLinkOptions& options);

// One datagram received on the link: hands MIDI to the phone intake, answers
// the sender with "KVDA" and marks the Android phone connected. An empty
// datagram is ignored.
void handle_android_datagram(PhoneIntake& phone, net::UdpSocket& socket,
                             std::span<const std::uint8_t> datagram, net::Ipv4Endpoint from);

// The Android link: acquires the port, then receives for the rest of the run.
void android_link_worker(std::shared_ptr<PhoneIntake> phone, AndroidLinkOptions options = {});

}  // namespace kvd
