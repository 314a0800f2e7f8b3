#include "phone/android_link.hpp"

#include <thread>

namespace kvd {
namespace {

bool stopped(const AndroidLinkOptions& options) { return options.stop.stop_requested(); }

}  // namespace

std::optional<net::UdpSocket> acquire_android_port(PhoneIntake& phone,
                                                   const AndroidLinkOptions& options) {
  const Pause pause = options.pause ? options.pause : stoppable_pause(options.stop);
  bool failed_before = false;
  while (!stopped(options)) {
    auto bound = net::UdpSocket::bind({net::IPV4_ANY, options.port});
    if (bound.ok()) {
      if (failed_before) phone.log_line("UDP 9009 acquired - Android link on");
      return std::move(bound).value();
    }
    if (!failed_before) {
      phone.log_line("UDP 9009 busy (" + bound.failure().text() + ") - retrying...");
      failed_before = true;
    }
    if (!pause(options.retry_interval)) return std::nullopt;
  }
  return std::nullopt;
}

void handle_android_datagram(PhoneIntake& phone, net::UdpSocket& socket,
                             std::span<const std::uint8_t> datagram, net::Ipv4Endpoint from) {
  if (datagram.empty()) return;
  if (datagram.front() != ANDROID_KEEP_ALIVE) phone.handle_phone_message(datagram);
  (void)socket.send_to(ANDROID_REPLY_TAG, from);  // a lost answer changes nothing
  phone.android_seen();
}

void android_link_worker(std::shared_ptr<PhoneIntake> phone, AndroidLinkOptions options) {
  auto socket = acquire_android_port(*phone, options);
  if (!socket) return;
  if (options.stop.stop_possible()) (void)socket->set_receive_timeout(options.stop_poll);
  std::array<std::uint8_t, ANDROID_DATAGRAM_MAX> buffer;
  while (!stopped(options)) {
    const auto received = socket->receive(buffer);
    // Errors (including a datagram longer than the buffer, and whatever the
    // system reports about an earlier answer) are dropped; the loop goes on.
    const net::Arrival* datagram = net::datagram_of(received);
    if (datagram == nullptr) continue;
    try {
      handle_android_datagram(*phone, *socket, {buffer.data(), datagram->size}, datagram->from);
    } catch (...) {
      // The link's thread: one datagram's failure (out of memory) must not end it.
    }
  }
}

}  // namespace kvd
