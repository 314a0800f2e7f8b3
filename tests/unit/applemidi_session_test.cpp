/*
 * Checks the AppleMIDI session logic with hand-made datagrams and invented times, without sockets
 * or waiting. The packet tests fix the byte layout that the later ones build on; the session tests
 * then feed datagrams to a SessionProtocol and look at its reply, its ended flag and the MIDI
 * messages it hands over. Time is passed in by the caller, and a clock sync counts as sent only
 * after clock_sync_sent, so tests must make that call to start the next interval. Datagrams from
 * any address but the peer's must have no effect.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "applemidi_test_packets.hpp"
#include "fakes.hpp"
#include "phone/applemidi_packets.hpp"
#include "phone/applemidi_session.hpp"

namespace kvd {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr net::Ipv4Address PEER = 0xC0A80114;   // 192.168.1.20
constexpr net::Ipv4Address OTHER = 0xC0A80115;  // 192.168.1.21
constexpr std::uint32_t SSRC = 0x11223344;

using testing::command;

// The sender id 0x99999999 differs from SSRC, so a reply carrying SSRC shows that the session put
// in its own id instead of echoing the sender's. The result is a resizable vector, which lets
// tests cut or extend it.
Bytes ck(std::uint8_t count, std::uint64_t t1, std::uint64_t t2 = 0, std::uint64_t t3 = 0) {
  const auto p = build_clock_sync({0x99999999, count, t1, t2, t3});
  return Bytes(p.begin(), p.end());
}

// value() throws when the packet cannot be parsed, so a malformed packet fails the test here.
ClockSync parsed(const ClockSyncPacket& p) { return parse_clock_sync(p).value(); }

TEST(AppleMidiPackets, InvitationLayout) {
  const Bytes in = build_invitation(0xA1B2C3D4, SSRC);
  // Numbers go out high byte first: the 2 fills four bytes, then come the two ids. The name ends
  // with a zero byte that is part of the packet.
  const Bytes expected{0xFF, 0xFF, 'I',  'N', 0,   0,   0,   2,   0xA1, 0xB2, 0xC3, 0xD4, 0x11,
                       0x22, 0x33, 0x44, 'K', 'o', 'r', 'v', 'a', 'n',  'd',  'a',  0};
  EXPECT_EQ(in, expected);
}

TEST(AppleMidiPackets, ClockSyncRoundTripsAndHasZeroPadding) {
  // The first timestamp has a different value in each byte, so checking bytes 12 and 19 proves
  // both its place and its high-byte-first order. The all-ones timestamp shows that no bits are
  // lost on the way back.
  const ClockSync sync{SSRC, 2, 0x0102030405060708, 42, 0xFFFFFFFFFFFFFFFF};
  const auto p = build_clock_sync(sync);
  EXPECT_EQ(p[8], 2);
  EXPECT_EQ(p[9], 0);
  EXPECT_EQ(p[10], 0);
  EXPECT_EQ(p[11], 0);
  EXPECT_EQ(p[12], 0x01);
  EXPECT_EQ(p[19], 0x08);
  EXPECT_EQ(parse_clock_sync(p), sync);
}

TEST(AppleMidiPackets, ClockSyncNeedsThirtySixBytes) {
  Bytes p = ck(0, 5);
  p.pop_back();
  EXPECT_EQ(parse_clock_sync(p), std::nullopt);
  // This zero replaces the removed last byte of the third timestamp, which was zero too, so the
  // packet is whole again before the extra byte is added.
  p.push_back(0);
  p.push_back(0xEE);  // longer is fine: the extra byte is not read
  EXPECT_EQ(parse_clock_sync(p)->timestamp1, 5u);
}

TEST(InvitationReply, OnlyOkOrNoFromThePeerAnswers) {
  struct Row {
    net::Ipv4Address from;
    Bytes datagram;
    InvitationReply expected;
  };
  // NoAnswer covers a wrong sender, a truncated command, a command that is no reply, and a wrong
  // first signature byte; none of these may be taken for a refusal.
  const Row rows[] = {
      {PEER, command("OK"), InvitationReply::Accepted},
      {PEER, command("OK", 4), InvitationReply::Accepted},
      {PEER, command("NO"), InvitationReply::Refused},
      {OTHER, command("OK"), InvitationReply::NoAnswer},
      {OTHER, command("NO"), InvitationReply::NoAnswer},
      {PEER, Bytes{0xFF, 0xFF, 'O'}, InvitationReply::NoAnswer},
      {PEER, command("BY"), InvitationReply::NoAnswer},
      {PEER, command("IN"), InvitationReply::NoAnswer},
      {PEER, Bytes{0xFE, 0xFF, 'O', 'K'}, InvitationReply::NoAnswer},
      {PEER, Bytes{}, InvitationReply::NoAnswer},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(read_invitation_reply(r.from, PEER, r.datagram), r.expected)
        << std::string(r.datagram.begin(), r.datagram.end());
  }
}

TEST(ControlListenerRule, OnlyByeFromThePeerEndsTheSession) {
  EXPECT_TRUE(is_bye_from_peer(PEER, PEER, command("BY")));
  EXPECT_TRUE(is_bye_from_peer(PEER, PEER, command("BY", 4)));
  EXPECT_FALSE(is_bye_from_peer(OTHER, PEER, command("BY")));
  EXPECT_FALSE(is_bye_from_peer(PEER, PEER, Bytes{0xFF, 0xFF, 'B'}));
  EXPECT_FALSE(is_bye_from_peer(PEER, PEER, command("CK", 36)));
  EXPECT_FALSE(is_bye_from_peer(PEER, PEER, command("RS", 12)));
}

TEST(SessionTimestamp, CountsWholeHundredMicroseconds) {
  const MonoTime start{1h};
  EXPECT_EQ(session_timestamp(start, start), 0u);
  EXPECT_EQ(session_timestamp(start, start + 99us), 0u);
  EXPECT_EQ(session_timestamp(start, start + 100us), 1u);
  // Fractions are dropped, not rounded: 199999 ns is 1.99999 units and gives 1. Eight seconds at
  // 100 microseconds a unit give 80000.
  EXPECT_EQ(session_timestamp(start, start + 199999ns), 1u);
  EXPECT_EQ(session_timestamp(start, start + 8s), 80000u);
  // A time before the start gives 0; an unsigned result would otherwise wrap to a huge value.
  EXPECT_EQ(session_timestamp(start, start - 1s), 0u);
}

// A session opened at `start`, fed datagrams on its data port.
struct OpenSession {
  // Members are initialised in declaration order, so start must stay above protocol, which is
  // built from it.
  MonoTime start{1h};
  SessionProtocol protocol{PEER, SSRC, start};
  std::vector<Bytes> midi;

  SessionProtocol::Reaction feed(const Bytes& datagram, MonoTime now,
                                 net::Ipv4Address from = PEER) {
    return protocol.on_data(from, datagram, now, [&](std::span<const std::uint8_t> m) {
      // The message arrives as a view, so its bytes are copied to remain available after the call.
      midi.emplace_back(m.begin(), m.end());
    });
  }
};

TEST(SessionClockSync, StartsAtOnceThenAfterMoreThanTheInterval) {
  OpenSession s;
  auto first = s.protocol.clock_sync_due(s.start + 3ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(parsed(*first), (ClockSync{SSRC, 0, 30, 0, 0}));
  s.protocol.clock_sync_sent(s.start + 3ms);

  EXPECT_FALSE(s.protocol.clock_sync_due(s.start + 1s));
  EXPECT_FALSE(s.protocol.clock_sync_due(s.start + 3ms + 8s));  // exactly 8 s: not yet
  // The interval must be exceeded, not just reached. Here 8.003001 s have passed since the start,
  // which is 80030 whole units.
  const auto second = s.protocol.clock_sync_due(s.start + 3ms + 8s + 1us);
  ASSERT_TRUE(second);
  EXPECT_EQ(parsed(*second).timestamp1, 80030u);
  // Until it is recorded as sent, it stays due.
  EXPECT_TRUE(s.protocol.clock_sync_due(s.start + 9s));
  // The next interval runs from this recorded time, not from when the sync became due: 16 s is
  // only 7 s later, while 17 s + 1 ms is just over 8 s.
  s.protocol.clock_sync_sent(s.start + 9s);
  EXPECT_FALSE(s.protocol.clock_sync_due(s.start + 16s));
  EXPECT_TRUE(s.protocol.clock_sync_due(s.start + 17s + 1ms));
}

TEST(SessionClockSync, ShorterIntervalWhenConfigured) {
  const MonoTime start{1h};
  SessionProtocol p(PEER, SSRC, start, 100ms);
  p.clock_sync_sent(start);
  EXPECT_FALSE(p.clock_sync_due(start + 100ms));
  EXPECT_TRUE(p.clock_sync_due(start + 101ms));
}

// A session that sends each CK 0 as soon as it is due, every 8 s + 1 ms,
// and lets a test put datagrams from the phone between the rounds.
struct SyncRounds : OpenSession {
  MonoTime now = start;
  int rounds = 0;

  // Runs the loop's check once: false when the session gives the phone up.
  bool next_round() {
    // The first round goes out at the start time. Later ones need the extra millisecond, because a
    // sync is not yet due at exactly the interval.
    if (rounds > 0) now += CLOCK_SYNC_INTERVAL + 1ms;
    // Loss is checked before sending, so the round that would exceed the limit is neither sent nor
    // counted.
    if (protocol.peer_lost(now)) return false;
    EXPECT_TRUE(protocol.clock_sync_due(now));
    protocol.clock_sync_sent(now);
    ++rounds;
    return true;
  }
};

TEST(SessionSilence, SilentPhoneIsGivenUpWhenTheRoundAfterTheLimitIsDue) {
  SyncRounds s;
  for (int i = 0; i < CLOCK_SYNC_UNANSWERED_LIMIT; ++i) ASSERT_TRUE(s.next_round());
  // Not before the next round is due: the last one still has its interval.
  EXPECT_FALSE(s.protocol.peer_lost(s.now + CLOCK_SYNC_INTERVAL));
  EXPECT_FALSE(s.next_round());
  EXPECT_EQ(s.rounds, CLOCK_SYNC_UNANSWERED_LIMIT);
}

TEST(SessionSilence, WhatTheSessionHearsBetweenRounds) {
  // Twelve bytes of RTP header, then 0x03 announces three bytes of MIDI, which are the message B0
  // 14 05.
  const Bytes rtp{0x80, 0x61, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xB0, 0x14, 0x05};
  struct Case {
    const char* what;
    Bytes datagram;
    net::Ipv4Address from;
    bool keeps_the_phone;
  };
  const Case cases[] = {
      {"a late CK 1 to the first round", ck(1, 0), PEER, true},
      {"the phone's own CK 0", ck(0, 5), PEER, true},
      {"MIDI from the phone", rtp, PEER, true},
      {"a CK 1 from another host", ck(1, 0), OTHER, false},
      {"a datagram too short to read", Bytes{0xFF, 0xFF, 'C'}, PEER, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncRounds s;
    for (int i = 0; i < CLOCK_SYNC_UNANSWERED_LIMIT; ++i) ASSERT_TRUE(s.next_round());
    // Five seconds after the last round is still inside its interval, so the datagram arrives
    // before the session would give up.
    s.feed(c.datagram, s.now + 5s, c.from);
    EXPECT_EQ(s.next_round(), c.keeps_the_phone);
    // When the phone was kept, the next_round call above already sent the first silent round of
    // the new count, so the loop below starts at 1 to reach the limit exactly.
    if (!c.keeps_the_phone) continue;
    // Heard once, the count starts again: the limit of silent rounds anew.
    for (int i = 1; i < CLOCK_SYNC_UNANSWERED_LIMIT; ++i) ASSERT_TRUE(s.next_round());
    EXPECT_FALSE(s.next_round());
  }
}

TEST(SessionSilence, PhoneAnsweringEveryRoundStays) {
  SyncRounds s;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(s.next_round()) << "round " << i;
    // Each answer clears the count of silent rounds, so the session can go on without end.
    const auto answer = s.feed(ck(1, 0, 7), s.now + 3ms);
    EXPECT_TRUE(answer.reply);
  }
}

TEST(SessionClockSync, PeerCountZeroIsAnsweredWithCountOne) {
  OpenSession s;
  const auto r = s.feed(ck(0, 123456), s.start + 250us);
  ASSERT_TRUE(r.reply);
  EXPECT_FALSE(r.ended);
  // The peer's timestamp comes back unchanged in the first place and our own goes in the second:
  // 250 microseconds are 2 whole units.
  EXPECT_EQ(parsed(*r.reply), (ClockSync{SSRC, 1, 123456, 2, 0}));
}

TEST(SessionClockSync, PeerCountOneIsAnsweredWithCountTwo) {
  OpenSession s;
  const auto r = s.feed(ck(1, 7, 900), s.start + 1s);
  ASSERT_TRUE(r.reply);
  // Both earlier timestamps are kept, and our time fills the third place: 1 s is 10000 units.
  EXPECT_EQ(parsed(*r.reply), (ClockSync{SSRC, 2, 7, 900, 10000}));
}

TEST(SessionClockSync, CountTwoOrMoreAndShortPacketsGetNothing) {
  OpenSession s;
  Bytes short_ck = ck(0, 5);
  // A count of 0 would normally get a reply, so the missing byte alone must explain the silence.
  short_ck.resize(35);
  for (const Bytes& d : {ck(2, 1, 2, 3), ck(3, 1), ck(255, 1), short_ck}) {
    const auto r = s.feed(d, s.start + 1s);
    EXPECT_FALSE(r.reply);
    EXPECT_FALSE(r.ended);
  }
  EXPECT_THAT(s.midi, IsEmpty());
}

TEST(SessionData, ByeEndsTheSession) {
  OpenSession s;
  EXPECT_TRUE(s.feed(command("BY"), s.start).ended);
  EXPECT_TRUE(s.feed(command("BY", 4), s.start).ended);
}

TEST(SessionData, AnythingFromAnotherHostIsIgnored) {
  OpenSession s;
  const Bytes rtp{0x80, 0x61, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xB0, 0x14, 0x05};
  // From the peer, these would end the session, draw a reply and deliver MIDI, so the sender's
  // address is the only reason they do nothing.
  for (const Bytes& d : {command("BY"), ck(0, 1), rtp}) {
    const auto r = s.feed(d, s.start, OTHER);
    EXPECT_FALSE(r.ended);
    EXPECT_FALSE(r.reply);
  }
  EXPECT_THAT(s.midi, IsEmpty());
}

TEST(SessionData, OtherCommandsAndTinyDatagramsAreIgnored) {
  OpenSession s;
  for (const Bytes& d : {command("IN"), command("OK"), command("NO"), command("RS", 12),
                         Bytes{0xFF, 0xFF, 'B'}, Bytes{0x80, 0x61}, Bytes{}}) {
    const auto r = s.feed(d, s.start);
    EXPECT_FALSE(r.ended);
    EXPECT_FALSE(r.reply);
  }
  EXPECT_THAT(s.midi, IsEmpty());
}

TEST(SessionData, RtpMidiMessagesAreHandedOverInOrder) {
  OpenSession s;
  // In 0x27 the low four bits give seven bytes of MIDI, and the 0x20 bit says that a delta time
  // precedes the first message. After the second delta time, 64 02 has no status byte of its own
  // and reuses B0, so the session must hand it over completed as B0 64 02.
  const Bytes rtp{0x80, 0x61, 0,    1,    0,    0,    0,    0,    0,    0,
                  0,    0,    0x27, 0x00, 0xB0, 0x65, 0x00, 0x00, 0x64, 0x02};
  const auto r = s.feed(rtp, s.start);
  EXPECT_FALSE(r.ended);
  EXPECT_FALSE(r.reply);
  EXPECT_THAT(s.midi, ElementsAre(Bytes{0xB0, 0x65, 0x00}, Bytes{0xB0, 0x64, 0x02}));
}

}  // namespace
}  // namespace kvd
