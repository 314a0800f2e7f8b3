/*
 * Checks the rules that turn ALSA sequencer data into decisions: how a port's name and address are
 * split and parsed, which ports are offered as keyboards, and which announcements end a
 * subscription or add a reader. The tests are tables of plain values passed to functions, so they
 * open no sequencer and need no hardware. Each table mixes matching rows with near misses that
 * differ in one respect, and each row's text is printed when its check fails.
 */
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include "midi/linux/alsa_keyboard_ports.hpp"
#include "midi/linux/alsa_port_rules.hpp"

namespace kvd {
namespace {

// RtMidi names an ALSA port "client name:port name client:port"; the address
// at the end is the id, the rest the name the user sees (spaces and all).
TEST(AlsaPortEntry, SplitsTheAddressOffTheName) {
  // The last row has no address to split off, so the whole text serves as both name and id.
  struct Case {
    const char* rtmidi;
    PortEntry entry;
  } cases[] = {
      {"Midi Through:Midi Through Port-0 14:0", {"Midi Through:Midi Through Port-0", "14:0"}},
      {"Yamaha P-125:Yamaha P-125 MIDI 1 20:0", {"Yamaha P-125:Yamaha P-125 MIDI 1", "20:0"}},
      {"odd", {"odd", "odd"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alsa_port_entry(c.rtmidi), c.entry) << c.rtmidi;
  }
}

// Both bits matter: READ alone lets a port be read but not subscribed to, and the table below
// expects such a port to be left out.
constexpr unsigned READABLE = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
constexpr unsigned DEVICE = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE;
constexpr int OUR_PID = 4000;
// Client 130 and process 4000 stand for this program. They are matched separately below: one row
// has the same client number, another only the same process id.
const AlsaSelf SELF{130, OUR_PID};

// A USB keyboard's port as the kernel's driver makes it.
AlsaPortInfo usb_keyboard() {
  // The values are positional: client, port, client name, port name, kernel_client, client_pid,
  // capability and type. Kernel clients have no owning process here, hence the -1.
  return {20,
          0,
          "Yamaha P-125",
          "Yamaha P-125 MIDI 1",
          true,
          -1,
          READABLE | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
          DEVICE};
}

TEST(AlsaKeyboardEntry, WhichPortsAreKeyboardsAndWhichArePickedUnasked) {
  struct Case {
    const char* what;
    AlsaPortInfo port;
    // An empty optional means that the port is not listed at all, which differs from a listed port
    // marked UserOnly.
    std::optional<PortEntry> entry;
  };
  // Each call changes a fresh copy of the USB keyboard, so a row differs from an accepted port
  // only in the fields it sets, and a rejection can be traced to them.
  auto with = [](auto change) {
    AlsaPortInfo p = usb_keyboard();
    change(p);
    return p;
  };
  const Case cases[] = {
      {"a device's port: listed and picked", usb_keyboard(),
       PortEntry{"Yamaha P-125:Yamaha P-125 MIDI 1", "20:0", AutoPick::Allowed}},
      {"another program's port: listed, chosen only by the user", with([](AlsaPortInfo& p) {
         // This port keeps the readable capabilities, so it is still listed. It belongs to a user
         // process and its type lacks the HARDWARE bit, and the expected result is UserOnly.
         p.client = 128;
         p.client_name = "Sequencer";
         p.port_name = "out";
         p.kernel_client = false;
         p.client_pid = 77;
         p.type = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION;
       }),
       PortEntry{"Sequencer:out", "128:0", AutoPick::UserOnly}},
      {"Midi Through by its client number", with([](AlsaPortInfo& p) { p.client = 14; }),
       std::nullopt},
      {"Midi Through by name at another number", with([](AlsaPortInfo& p) {
         // Number 15 keeps the rule for client 14 from matching, so only the name can exclude this
         // port.
         p.client = 15;
         p.client_name = "Midi Through";
       }),
       std::nullopt},
      {"the system client (timer, announcements)",
       with([](AlsaPortInfo& p) { p.client = SND_SEQ_CLIENT_SYSTEM; }), std::nullopt},
      {"our listing client", with([](AlsaPortInfo& p) { p.client = SELF.client; }), std::nullopt},
      {"another client of this process (the virtual port)", with([](AlsaPortInfo& p) {
         // Client 131 is not SELF.client, so the listing client's rule cannot match; the shared
         // process id 4000 has to exclude it.
         p.client = 131;
         p.kernel_client = false;
         p.client_pid = OUR_PID;
       }),
       std::nullopt},
      {"readable but not subscribable",
       with([](AlsaPortInfo& p) { p.capability = SND_SEQ_PORT_CAP_READ; }), std::nullopt},
      {"write-only (a synth's input)", with([](AlsaPortInfo& p) {
         p.capability = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
       }),
       std::nullopt},
      {"not to be exported",
       with([](AlsaPortInfo& p) { p.capability |= SND_SEQ_PORT_CAP_NO_EXPORT; }), std::nullopt},
      {"no MIDI port at all", with([](AlsaPortInfo& p) { p.type = 0; }), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alsa_keyboard_entry(c.port, SELF), c.entry) << c.what;
  }
}

TEST(AlsaAddress, ReadsTheListingsIdAndNothingElse) {
  struct Case {
    const char* id;
    // The whole id must be two plain decimal numbers around a colon. 255 is accepted as a port
    // while 256 is refused as a client, and signs, trailing spaces or a missing half give no
    // address rather than a partly read one.
    std::optional<AlsaAddress> address;
  } cases[] = {
      {"20:0", AlsaAddress{20, 0}}, {"128:255", AlsaAddress{128, 255}},
      {"0:1", AlsaAddress{0, 1}},   {"256:0", std::nullopt},
      {"20:-1", std::nullopt},      {"+20:0", std::nullopt},
      {"20:0 ", std::nullopt},      {"20", std::nullopt},
      {":0", std::nullopt},         {"20:", std::nullopt},
      {"Yamaha:0", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alsa_address(c.id), c.address) << c.id;
  }
}

// Our subscription from the keyboard at 20:0 to our reader at 129:0, and the
// sequencer's announcements while it lasts.
TEST(AlsaSubscription, WhichAnnouncementsEndIt) {
  const AlsaAddress keyboard{20, 0};
  const AlsaAddress reader{129, 0};
  const AlsaSubscription known{keyboard, reader};
  // The keyboard's address is known from the start, but the reader's may not have been found; this
  // value covers that state.
  const AlsaSubscription reader_unknown{keyboard, std::nullopt};
  // Port events carry their address in the second field, client events use the same field with
  // port -1, and connection events leave it at its default and fill sender and destination
  // instead.
  auto about = [](int type, AlsaAddress a) { return AlsaAnnouncement{type, a, {}, {}}; };
  auto client = [](int type, int c) { return AlsaAnnouncement{type, {c, -1}, {}, {}}; };
  auto connect = [](int type, AlsaAddress sender, AlsaAddress dest) {
    return AlsaAnnouncement{type, {}, sender, dest};
  };
  struct Case {
    const char* what;
    AlsaAnnouncement event;
    bool ends;                 // with our reader known
    // The two columns differ where an event can be recognised only by our reader's address. When
    // 129:0 exits, the known subscription ends, but with no reader to compare, the same event must
    // be ignored.
    bool ends_unknown_reader;  // with our reader not found
  };
  // A start event for the keyboard ends the subscription because the port there is a new one, yet
  // a start event for our reader does not. The near misses show that client and port must both
  // match: 20:1 shares only the client with 20:0, and 24:0 only the port. An unsubscription counts
  // only if both of its ends are ours, so 20:0 to 131:0 leaves us connected.
  const Case cases[] = {
      {"the keyboard's port went", about(SND_SEQ_EVENT_PORT_EXIT, keyboard), true, true},
      {"the keyboard's port came again (an exit missed)", about(SND_SEQ_EVENT_PORT_START, keyboard),
       true, true},
      {"the keyboard's card went", client(SND_SEQ_EVENT_CLIENT_EXIT, 20), true, true},
      {"the keyboard's card came again", client(SND_SEQ_EVENT_CLIENT_START, 20), true, true},
      {"the sequencer dropped our subscription",
       connect(SND_SEQ_EVENT_PORT_UNSUBSCRIBED, keyboard, reader), true, false},
      {"our reader's port went", about(SND_SEQ_EVENT_PORT_EXIT, reader), true, false},
      {"our reader's client went", client(SND_SEQ_EVENT_CLIENT_EXIT, 129), true, false},
      {"our reader's port made (before it was known)", about(SND_SEQ_EVENT_PORT_START, reader),
       false, false},
      {"another port of the keyboard's card went", about(SND_SEQ_EVENT_PORT_EXIT, {20, 1}), false,
       false},
      {"another card went", client(SND_SEQ_EVENT_CLIENT_EXIT, 24), false, false},
      {"another card's port at the same port number went", about(SND_SEQ_EVENT_PORT_EXIT, {24, 0}),
       false, false},
      {"another program added a port", about(SND_SEQ_EVENT_PORT_START, {130, 0}), false, false},
      {"the keyboard's port renamed", about(SND_SEQ_EVENT_PORT_CHANGE, keyboard), false, false},
      {"a DAW unsubscribed from the keyboard",
       connect(SND_SEQ_EVENT_PORT_UNSUBSCRIBED, keyboard, {131, 0}), false, false},
      {"another port of ours unsubscribed from another keyboard",
       connect(SND_SEQ_EVENT_PORT_UNSUBSCRIBED, {24, 0}, reader), false, false},
      {"our own subscription announced", connect(SND_SEQ_EVENT_PORT_SUBSCRIBED, keyboard, reader),
       false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ends_subscription(c.event, known), c.ends) << c.what;
    EXPECT_EQ(ends_subscription(c.event, reader_unknown), c.ends_unknown_reader)
        << c.what << " (our reader unknown)";
  }
}

// Which announcements tell the port worker of a reader of our port "Korvanda"
// (128:0), the set-up to be sent again.
TEST(AlsaReaders, WhichAnnouncementsAddAReader) {
  const AlsaAddress ours{128, 0};
  const AlsaAddress daw{130, 0};
  // Sender comes before destination, and the direction decides the result: a reader is added when
  // our port is the sender.
  auto connect = [](int type, AlsaAddress sender, AlsaAddress dest) {
    return AlsaAnnouncement{type, {}, sender, dest};
  };
  struct Case {
    const char* what;
    AlsaAnnouncement event;
    bool adds;
  };
  // The sender must equal 128:0 in full, so 129:0 and 128:1 do not count. The destination is free,
  // so 130:1 counts as a new reader even after 130:0.
  const Case cases[] = {
      {"a DAW subscribed to our port", connect(SND_SEQ_EVENT_PORT_SUBSCRIBED, ours, daw), true},
      {"a second port of the same DAW subscribed",
       connect(SND_SEQ_EVENT_PORT_SUBSCRIBED, ours, {130, 1}), true},
      {"the DAW unsubscribed", connect(SND_SEQ_EVENT_PORT_UNSUBSCRIBED, ours, daw), false},
      {"the DAW subscribed to another client's port",
       connect(SND_SEQ_EVENT_PORT_SUBSCRIBED, {129, 0}, daw), false},
      {"the DAW subscribed to another port of our client",
       connect(SND_SEQ_EVENT_PORT_SUBSCRIBED, {128, 1}, daw), false},
      {"our port subscribed to a port of the DAW (we would be its reader)",
       connect(SND_SEQ_EVENT_PORT_SUBSCRIBED, daw, ours), false},
      {"our port made", AlsaAnnouncement{SND_SEQ_EVENT_PORT_START, ours, {}, {}}, false},
      {"the DAW's client started", AlsaAnnouncement{SND_SEQ_EVENT_CLIENT_START, {130, -1}, {}, {}},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(adds_reader(c.event, ours), c.adds) << c.what;
}

}  // namespace
}  // namespace kvd
