/*
 * Decides, from plain values alone, which sequencer ports can be offered as keyboards and what an
 * announcement means for a connection. One half turns a port's description into a listing entry,
 * whose id alsa_address reads back into numbers. The other half matches announcements against a
 * subscription or an output port. No state is kept and the sequencer is never asked, so calls need
 * no order.
 */
#include "midi/linux/alsa_port_rules.hpp"

#include <alsa/asoundlib.h>

#include <charconv>

namespace kvd {
namespace {

// The client number the kernel reserves for snd-seq-dummy ("Midi Through");
// alsa-lib names only the system client's.
constexpr int DUMMY_CLIENT = 14;
constexpr const char* DUMMY_CLIENT_NAME = "Midi Through";

constexpr unsigned READABLE = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
// The kinds of port RtMidi opens; listing others would offer ports that
// cannot be connected.
constexpr unsigned MIDI_TYPES =
    SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SYNTH | SND_SEQ_PORT_TYPE_APPLICATION;

bool is_midi_through(const AlsaPortInfo& port) {
  // The kernel flag comes first, so a program that merely calls itself "Midi Through" stays
  // listed.
  return port.kernel_client &&
         (port.client == DUMMY_CLIENT || port.client_name == DUMMY_CLIENT_NAME);
}

bool is_ours(const AlsaPortInfo& port, const AlsaSelf& self) {
  // An unknown pid is -1 on both sides; without the > 0 test, two unknowns would match and hide
  // foreign ports.
  return port.client == self.client || (self.pid > 0 && port.client_pid == self.pid);
}

}  // namespace

std::optional<PortEntry> alsa_keyboard_entry(const AlsaPortInfo& port, const AlsaSelf& self) {
  if (port.client == SND_SEQ_CLIENT_SYSTEM) return std::nullopt;
  // Compared with the whole mask, since a non-zero test would pass a port that has just one of the
  // two bits.
  if ((port.capability & READABLE) != READABLE) return std::nullopt;
  if ((port.capability & SND_SEQ_PORT_CAP_NO_EXPORT) != 0) return std::nullopt;
  if ((port.type & MIDI_TYPES) == 0) return std::nullopt;
  if (is_midi_through(port) || is_ours(port, self)) return std::nullopt;
  return PortEntry{port.client_name + ":" + port.port_name,
                   std::to_string(port.client) + ":" + std::to_string(port.port),
                   port.kernel_client ? AutoPick::Allowed : AutoPick::UserOnly};
}

std::optional<AlsaAddress> alsa_address(std::string_view id) {
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Each part whole, digits only, within the sequencer's 0..255.
  auto number = [](std::string_view text) -> std::optional<int> {
    int value = 0;
    // from_chars accepts a leading minus, so "-1" has to be refused here.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Unread text fails too: "20:0:1" splits at the first colon, and "0:1" stops after the 0.
    if (error != std::errc() || end != text.data() + text.size() || value > 255) {
      return std::nullopt;
    }
    return value;
  };
  const auto client = number(id.substr(0, colon));
  const auto port = number(id.substr(colon + 1));
  if (!client || !port) return std::nullopt;
  return AlsaAddress{*client, *port};
}

bool ends_subscription(const AlsaAnnouncement& event, const AlsaSubscription& ours) {
  const AlsaAddress& keyboard = ours.keyboard;
  const bool about_reader = ours.reader.has_value();
  switch (event.type) {
    case SND_SEQ_EVENT_CLIENT_START:
      return event.about.client == keyboard.client;
    case SND_SEQ_EVENT_CLIENT_EXIT:
      return event.about.client == keyboard.client ||
             (about_reader && event.about.client == ours.reader->client);
    case SND_SEQ_EVENT_PORT_START:
      return event.about == keyboard;
    case SND_SEQ_EVENT_PORT_EXIT:
      return event.about == keyboard || (about_reader && event.about == *ours.reader);
    case SND_SEQ_EVENT_PORT_UNSUBSCRIBED:
      // Both ends must match; with our reader unknown, the event could concern another program's
      // subscription and is ignored.
      return about_reader && event.sender == keyboard && event.dest == *ours.reader;
    default:
      return false;
  }
}

bool adds_reader(const AlsaAnnouncement& event, AlsaAddress output) {
  // dest is left unchecked, so a subscription by whichever client counts.
  return event.type == SND_SEQ_EVENT_PORT_SUBSCRIBED && event.sender == output;
}

}  // namespace kvd
