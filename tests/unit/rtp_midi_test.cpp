/*
 * Checks that decode_rtp_midi turns one RTP datagram into the complete MIDI messages of its
 * command list, in order. packet() puts a fixed RTP header before a hand-written MIDI section, and
 * a case table pairs such datagrams with the messages expected from them. The table uses the form
 * that returns a list; a separate test drives the form that calls back. A refused datagram and one
 * without messages look the same here: both give an empty list.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include "phone/rtp_midi.hpp"

namespace kvd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Messages = std::vector<Bytes>;

// A 12-byte RTP header (version 2, payload type 0x61) followed by `section`.
Bytes packet(const Bytes& section, std::uint8_t first = 0x80) {
  // The top two bits of the first byte are the RTP version: 0x80 is version 2, while 0x40, 0xC0
  // and 0x00 are 1, 3 and 0. The remaining bits announce no padding, extension or contributing
  // sources, so the section starts at byte 12.
  Bytes p{first, 0x61, 0x12, 0x34, 0, 0, 0x10, 0, 0xAA, 0xBB, 0xCC, 0xDD};
  for (std::uint8_t b : section) p.push_back(b);
  return p;
}

// `what` also becomes the test's name, so it must stay unique once its punctuation is replaced.
struct Case {
  const char* what;
  Bytes datagram;
  Messages expected;
};

class DecodeRtpMidi : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeRtpMidi, GivesTheCompleteMessagesInOrder) {
  EXPECT_EQ(decode_rtp_midi(GetParam().datagram), GetParam().expected);
}

const Bytes SYS_EX{0xF0, 0x7E, 0x01, 0xF7};

// The first section byte holds the flags B (0x80), J (0x40), Z (0x20) and P (0x10), and in its low
// four bits the list length. So 0x25 is Z with five bytes: delta time 81 00, then 90 3C 40. In the
// F8 case three F8 are expected: the one sent, one at 3E and one at 40. F8 takes no data, so 3E is
// read again as the delta time before 40.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeRtpMidi,
    ::testing::Values(
        Case{"one control change", packet({0x03, 0xB0, 0x14, 0x05}), {{0xB0, 0x14, 0x05}}},
        Case{"running status after a one-byte delta time",
             packet({0x06, 0xB0, 0x65, 0x00, 0x00, 0x64, 0x00}),
             {{0xB0, 0x65, 0x00}, {0xB0, 0x64, 0x00}}},
        Case{"Z set: a two-byte first delta time is skipped",
             packet({0x25, 0x81, 0x00, 0x90, 0x3C, 0x40}),
             {{0x90, 0x3C, 0x40}}},
        Case{"Z set: a delta time running to the list end gives nothing",
             packet({0x22, 0x81, 0x82}),
             {}},
        Case{"header only", packet({}), {}},
        Case{"version 1", packet({0x03, 0xB0, 0x14, 0x05}, 0x40), {}},
        Case{"version 3", packet({0x03, 0xB0, 0x14, 0x05}, 0xC0), {}},
        Case{"version 0", packet({0x03, 0xB0, 0x14, 0x05}, 0x00), {}},
        Case{"B set with no second length byte", packet({0x80}), {}},
        Case{"B set: twelve-bit length",
             packet({0x80, 0x03, 0xB0, 0x14, 0x05}),
             {{0xB0, 0x14, 0x05}}},
        Case{"B set: the high length bits count",
             packet({0x81, 0x00, 0xC0, 0x05}),  // 256 bytes announced, cut to 2
             {{0xC0, 0x05}}},
        Case{"list length beyond the datagram is cut to its end",
             packet({0x0F, 0xB0, 0x14, 0x05}),
             {{0xB0, 0x14, 0x05}}},
        Case{"list shorter than the datagram: the rest is not read",
             packet({0x03, 0xB0, 0x14, 0x05, 0x00, 0xB0, 0x14, 0x06}),
             {{0xB0, 0x14, 0x05}}},
        Case{"list starting with a data byte", packet({0x03, 0x14, 0x05, 0x06}), {}},
        Case{"a note-on cut short keeps the messages before it",
             packet({0x07, 0xC0, 0x05, 0x00, 0x90, 0x3C}),
             {{0xC0, 0x05}}},
        Case{"SysEx through its F7", packet({0x04, 0xF0, 0x7E, 0x01, 0xF7}), {SYS_EX}},
        Case{"SysEx then a message after a delta time",
             packet({0x08, 0xF0, 0x7E, 0x01, 0xF7, 0x00, 0xB0, 0x14, 0x05}),
             {SYS_EX, {0xB0, 0x14, 0x05}}},
        Case{"SysEx without F7 swallows the rest of the list",
             packet({0x06, 0xF0, 0x7E, 0x01, 0xB0, 0x14, 0x05}),
             {{0xF0, 0x7E, 0x01, 0xB0, 0x14, 0x05}}},
        Case{"SysEx leaves the running status as it was",
             packet({0x09, 0xB0, 0x14, 0x05, 0x00, 0xF0, 0xF7, 0x00, 0x14, 0x06}),
             {{0xB0, 0x14, 0x05}, {0xF0, 0xF7}, {0xB0, 0x14, 0x06}}},
        Case{"real-time F8 becomes the running status",
             packet({0x08, 0x90, 0x3C, 0x40, 0x00, 0xF8, 0x00, 0x3E, 0x40}),
             {{0x90, 0x3C, 0x40}, {0xF8}, {0xF8}, {0xF8}}},
        Case{"system common lengths",
             packet({0x09, 0xF1, 0x10, 0x00, 0xF2, 0x01, 0x02, 0x00, 0xF3, 0x04}),
             {{0xF1, 0x10}, {0xF2, 0x01, 0x02}, {0xF3, 0x04}}},
        Case{"pitch bend and channel pressure",
             packet({0x07, 0xE3, 0x00, 0x40, 0x00, 0xD1, 0x20, 0x00}),
             {{0xE3, 0x00, 0x40}, {0xD1, 0x20}}},
        Case{"journal flag changes nothing",
             packet({0x43, 0xB0, 0x14, 0x05, 0x20, 0x00, 0x01}),
             {{0xB0, 0x14, 0x05}}},
        Case{"journal bytes after the list are never read",
             packet({0x43, 0xB0, 0x14, 0x05, 0xF0, 0x90, 0x3C}),
             {{0xB0, 0x14, 0x05}}},
        Case{"P flag changes nothing", packet({0x13, 0xB0, 0x14, 0x05}), {{0xB0, 0x14, 0x05}}}),
    [](const auto& info) {
      std::string name;
      for (const char* c = info.param.what; *c; ++c) {
        // Googletest allows only letters, digits and underscores here, so "Z set: a" becomes
        // "Z_set__a". The cast is needed because isalnum is undefined for a negative char.
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      }
      return name;
    });

// The callback form hands each message over before the next is decoded, and
// a message under running status is whole even though its bytes are apart in
// the datagram.
TEST(DecodeRtpMidiCallback, MessagesArriveWholeAndInOrder) {
  // Nine list bytes make three messages: B0 65 00, then delta 00 with 64 02, then delta 00 with 06
  // 46.
  const Bytes d = packet({0x09, 0xB0, 0x65, 0x00, 0x00, 0x64, 0x02, 0x00, 0x06, 0x46});
  Messages seen;
  // Copies each message, so the comparison does not depend on how long the span stays valid.
  decode_rtp_midi(std::span<const std::uint8_t>(d),
                  [&](std::span<const std::uint8_t> m) { seen.emplace_back(m.begin(), m.end()); });
  EXPECT_EQ(seen, (Messages{{0xB0, 0x65, 0x00}, {0xB0, 0x64, 0x02}, {0xB0, 0x06, 0x46}}));
}

}  // namespace
}  // namespace kvd
