#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "applemidi_test_packets.hpp"
#include "net/byte_reader.hpp"
#include "phone/applemidi_packets.hpp"
#include "session_harness.hpp"

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "fakes.hpp"
#endif

namespace kvd {
namespace {

using namespace kvd::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Connection = CallbackRecord::Connection;

constexpr std::uint16_t PHONE_PORT = 5004;
const std::string NAME_TEXT = "Studio iPhone";

Bytes clock_sync(std::uint8_t count, std::uint64_t t1, std::uint64_t t2 = 0) {
  const auto p = build_clock_sync({0x5151, count, t1, t2, 0});
  return Bytes(p.begin(), p.end());
}

struct Invitation {
  std::uint32_t token;
  std::uint32_t ssrc;
  net::Ipv4Endpoint from;
};

// Whether the datagram is the session's invitation with that token again.
bool is_repeated_invitation(const Bytes& datagram, std::uint32_t token) {
  if (!is_command(datagram, AppleMidiCommand::Invitation)) return false;
  net::ByteReader r(datagram);
  r.skip(8);
  return r.u32be() == token;
}

// A scripted iPhone: control port 5004, data port 5005 on 127.0.0.1.
struct FakePhoneTest : ::testing::Test {
  UdpTestPeer control{PHONE_PORT};
  UdpTestPeer data{PHONE_PORT + 1};
  AppleMidiOptions options = [] {
    AppleMidiOptions o;
    o.receive_timeout = 50ms;
    o.sync_interval = std::chrono::hours(1);  // one CK 0 at opening unless a test wants more
    return o;
  }();
  net::Ipv4Endpoint session_control;
  net::Ipv4Endpoint session_data;

  // The next datagram on `port` must be an invitation.
  Invitation expect_invitation(UdpTestPeer& port) {
    const auto in = port.receive();
    if (!in) {
      ADD_FAILURE() << "no invitation";
      return {};
    }
    EXPECT_TRUE(is_command(in->bytes, AppleMidiCommand::Invitation));
    net::ByteReader r(in->bytes);
    r.skip(4);
    EXPECT_EQ(r.u32be(), 2u);
    Invitation inv{r.u32be().value_or(0), r.u32be().value_or(0), in->from};
    const auto name = r.bytes(r.remaining());
    EXPECT_EQ(Bytes(name->begin(), name->end()), bytes_of(std::string_view("Korvanda", 9)));
    return inv;
  }

  // The session invites again whenever an answer takes longer than its
  // receive time-out, as a busy machine's answer can; the phone answers only
  // the first, so repeats may still wait on its port after the answer.
  // The next datagram on `port` past those repeats.
  static std::optional<Received> receive_past_repeats(UdpTestPeer& port, std::uint32_t token) {
    auto in = port.receive();
    while (in && is_repeated_invitation(in->bytes, token)) in = port.receive();
    return in;
  }
  // Nothing but repeats waits on `port`.
  static void expect_only_repeats(UdpTestPeer& port, std::uint32_t token) {
    while (const auto in = port.receive(1ms)) {
      EXPECT_TRUE(is_repeated_invitation(in->bytes, token)) << "an unexpected datagram";
    }
  }

  std::optional<ClockSync> clock_sync_in(const std::optional<Received>& d) {
    if (!d) return std::nullopt;
    EXPECT_EQ(d->from, session_data);
    return parse_clock_sync(d->bytes);
  }
  std::optional<ClockSync> next_clock_sync() { return clock_sync_in(data.receive()); }

  // Accepts both invitations; the session then reports itself connected and
  // starts a clock synchronisation at once. Gives the control-port invitation.
  Invitation open(SessionRun& run) {
    const Invitation on_control = expect_invitation(control);
    control.send(command("OK"), on_control.from.port);
    const Invitation on_data = expect_invitation(data);
    data.send(command("OK"), on_data.from.port);
    // The session has stopped inviting on the control port.
    expect_only_repeats(control, on_control.token);
    EXPECT_EQ(on_control.token, on_data.token);
    EXPECT_EQ(on_control.ssrc, on_data.ssrc);
    EXPECT_EQ(on_data.from.port, on_control.from.port + 1);
    session_control = on_control.from;
    session_data = on_data.from;
    EXPECT_TRUE(eventually([&] { return !run.record().connections().empty(); }));
    EXPECT_THAT(run.record().connections(), ElementsAre(Connection{NAME_TEXT, true}));
    const auto ck0 = clock_sync_in(receive_past_repeats(data, on_data.token));
    if (!ck0) {
      ADD_FAILURE() << "no CK 0 after opening";
      return on_control;
    }
    EXPECT_EQ(ck0->count, 0);
    EXPECT_EQ(ck0->ssrc, on_control.ssrc);
    EXPECT_LT(ck0->timestamp1, 10000u);  // within a second of opening
    EXPECT_EQ(ck0->timestamp2, 0u);
    EXPECT_EQ(ck0->timestamp3, 0u);
    return on_control;
  }
};

TEST_F(FakePhoneTest, OpensExchangesClocksAndDeliversMidiUntilByeOnTheDataPort) {
  std::vector<std::uint32_t> draws{0xAAAA0001, 0xBBBB0002};
  options.random = [draws, i = std::size_t{0}]() mutable { return draws.at(i++); };
  SessionRun run(PHONE_PORT, options, NAME_TEXT);
  const Invitation first = open(run);
  EXPECT_EQ(first.ssrc, 0xAAAA0001u);  // the SSRC is drawn first, then the token
  EXPECT_EQ(first.token, 0xBBBB0002u);
  EXPECT_EQ(session_control.port, 5090);
  EXPECT_EQ(session_data.port, 5091);

  data.send(clock_sync(0, 777), session_data.port);  // the phone starts a round
  auto ck1 = next_clock_sync();
  ASSERT_TRUE(ck1);
  EXPECT_EQ(ck1->count, 1);
  EXPECT_EQ(ck1->timestamp1, 777u);
  EXPECT_EQ(ck1->timestamp3, 0u);

  data.send(clock_sync(1, 5, 6), session_data.port);  // the phone answers a CK 0
  auto ck2 = next_clock_sync();
  ASSERT_TRUE(ck2);
  EXPECT_EQ(ck2->count, 2);
  EXPECT_EQ(ck2->timestamp1, 5u);
  EXPECT_EQ(ck2->timestamp2, 6u);
  EXPECT_GE(ck2->timestamp3, ck1->timestamp2);

  data.send(clock_sync(2, 1, 2), session_data.port);  // ends a round: no answer
  const Bytes rtp{0x80, 0x61, 0,    1,    0,    0,    0,    0,    0,    0,
                  0,    0,    0x27, 0x00, 0xB0, 0x65, 0x00, 0x00, 0x64, 0x02};
  data.send(rtp, session_data.port);
  ASSERT_TRUE(eventually([&] { return run.record().midi().size() == 2; }));
  EXPECT_THAT(run.record().midi(), ElementsAre(Bytes{0xB0, 0x65, 0x00}, Bytes{0xB0, 0x64, 0x02}));
  EXPECT_TRUE(data.idle());

  data.send(command("BY"), session_data.port);
  ASSERT_TRUE(run.ended());
  EXPECT_THAT(run.record().connections(),
              ElementsAre(Connection{NAME_TEXT, true}, Connection{NAME_TEXT, false}));
  EXPECT_TRUE(control.idle());  // the engine never sends BY
  EXPECT_THAT(run.record().logs(), IsEmpty());
}

TEST_F(FakePhoneTest, EachWayOfEndingReportsDisconnectedOnce) {
  struct Case {
    const char* what;
    std::function<void(FakePhoneTest&)> end;
  };
  const Case cases[] = {
      {"BY on the data port",
       [](FakePhoneTest& t) { t.data.send(command("BY"), t.session_data.port); }},
      {"BY on the control port",
       [](FakePhoneTest& t) { t.control.send(command("BY", 4), t.session_control.port); }},
      {"datagram too long for the data buffer",
       [](FakePhoneTest& t) { t.data.send(Bytes(2049, 0x80), t.session_data.port); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionRun run(PHONE_PORT, options, NAME_TEXT);
    open(run);
    c.end(*this);
    ASSERT_TRUE(run.ended());
    EXPECT_THAT(run.record().connections(),
                ElementsAre(Connection{NAME_TEXT, true}, Connection{NAME_TEXT, false}));
    while (!data.idle() || !control.idle()) {
    }
  }
}

TEST_F(FakePhoneTest, ForeignHostsAndMalformedPacketsAreIgnored) {
  if (running_under_wine()) GTEST_SKIP() << "Wine cannot send from a second loopback address";
  SessionRun run(PHONE_PORT, options, NAME_TEXT);
  open(run);
  UdpTestPeer stranger(0, OTHER_HOST);
  stranger.send(command("BY"), session_data.port);
  stranger.send(command("BY"), session_control.port);
  stranger.send(clock_sync(0, 1), session_data.port);
  stranger.send(Bytes(2049, 0x80), session_data.port);
  Bytes short_ck = clock_sync(0, 42);
  short_ck.resize(35);
  data.send(short_ck, session_data.port);
  data.send(command("IN"), session_data.port);
  data.send(Bytes{0xFF, 0xFF, 'B'}, session_data.port);
  control.send(command("CK", 36), session_control.port);
  // A full CK afterwards is answered: everything before it was read and dropped.
  data.send(clock_sync(0, 43), session_data.port);
  const auto answer = next_clock_sync();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->timestamp1, 43u);
  EXPECT_TRUE(stranger.idle());
  std::this_thread::sleep_for(150ms);  // the listener has had its say too
  EXPECT_TRUE(run.active());
  EXPECT_THAT(run.record().connections(), ElementsAre(Connection{NAME_TEXT, true}));
}

TEST_F(FakePhoneTest, RefusalOnTheDataPortIsReportedAsDisconnectedOnly) {
  SessionRun run(PHONE_PORT, options, NAME_TEXT);
  const Invitation on_control = expect_invitation(control);
  control.send(command("OK"), on_control.from.port);
  const Invitation on_data = expect_invitation(data);
  data.send(command("NO"), on_data.from.port);
  ASSERT_TRUE(run.ended());
  EXPECT_THAT(run.record().connections(), ElementsAre(Connection{NAME_TEXT, false}));
  expect_only_repeats(data, on_data.token);  // no clock synchronisation
}

TEST_F(FakePhoneTest, UnansweredPhoneGetsSixInvitationsOnItsControlPortOnly) {
  SessionRun run(PHONE_PORT, options, NAME_TEXT);
  // Counted once the session has given up: every invitation is waiting here.
  ASSERT_TRUE(run.ended());
  int invitations = 0;
  while (const auto in = control.receive(1ms)) {
    EXPECT_TRUE(is_command(in->bytes, AppleMidiCommand::Invitation));
    ++invitations;
  }
  EXPECT_EQ(invitations, 6);
  EXPECT_TRUE(data.idle());
  EXPECT_THAT(run.record().connections(), ElementsAre(Connection{NAME_TEXT, false}));
}

// Each of these replies to the first invitation counts as no answer, so the
// invitation is sent again and the OK to the second one opens the session.
TEST_F(FakePhoneTest, AnythingButOkOrNoUsesUpAnAttempt) {
  struct Case {
    const char* what;
    Bytes reply;
    net::Ipv4Address from;
  };
  const Case cases[] = {
      {"a CK", clock_sync(0, 1), LOOPBACK},
      {"an RTP packet", Bytes{0x80, 0x61, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xB0, 20, 8},
       LOOPBACK},
      {"three bytes", Bytes{0xFF, 0xFF, 'O'}, LOOPBACK},
      {"OK from another host", command("OK"), OTHER_HOST},
      {"NO from another host", command("NO"), OTHER_HOST},
  };
  UdpTestPeer stranger(0, OTHER_HOST);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.from != LOOPBACK && running_under_wine()) continue;  // see running_under_wine
    SessionRun run(PHONE_PORT, options, NAME_TEXT);
    const Invitation first = expect_invitation(control);
    (c.from == LOOPBACK ? control : stranger).send(c.reply, first.from.port);
    const Invitation second = expect_invitation(control);
    EXPECT_EQ(second.token, first.token);
    control.send(command("OK"), second.from.port);
    const Invitation on_data = expect_invitation(data);
    data.send(command("OK"), on_data.from.port);
    ASSERT_TRUE(eventually([&] { return !run.record().connections().empty(); }));
    EXPECT_THAT(run.record().connections(), ElementsAre(Connection{NAME_TEXT, true}));
    data.send(command("BY"), on_data.from.port);
    ASSERT_TRUE(run.ended());
    expect_only_repeats(control, first.token);
    while (!data.idle()) {  // the CK 0 of the opening, and repeats
    }
  }
}

TEST_F(FakePhoneTest, TakesTheFirstFreePortPair) {
  struct Case {
    std::vector<std::uint16_t> taken;
    std::uint16_t expected_control;
  };
  const Case cases[] = {{{}, 5090}, {{5090}, 5092}, {{5091}, 5092}, {{5090, 5091, 5093}, 5094}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_control);
    std::vector<std::unique_ptr<UdpTestPeer>> holders;
    for (auto port : c.taken) holders.push_back(std::make_unique<UdpTestPeer>(port, net::IPV4_ANY));
    SessionRun run(PHONE_PORT, options, NAME_TEXT);
    const Invitation on_control = expect_invitation(control);
    EXPECT_EQ(on_control.from.port, c.expected_control);
    control.send(command("OK"), on_control.from.port);
    const Invitation on_data = expect_invitation(data);
    EXPECT_EQ(on_data.from.port, c.expected_control + 1);
    data.send(command("NO"), on_data.from.port);
    ASSERT_TRUE(run.ended());
    expect_only_repeats(control, on_control.token);
    expect_only_repeats(data, on_control.token);
  }
}

TEST_F(FakePhoneTest, NoFreePortPairIsLoggedAndNeverReported) {
  std::vector<std::unique_ptr<UdpTestPeer>> holders;
  for (std::uint16_t port = 5090; port <= 5139; ++port) {
    holders.push_back(std::make_unique<UdpTestPeer>(port, net::IPV4_ANY));
  }
  SessionRun run(PHONE_PORT, options, NAME_TEXT);
  ASSERT_TRUE(run.ended());
  EXPECT_THAT(run.record().logs(), ElementsAre("no free local UDP ports for AppleMIDI"));
  EXPECT_THAT(run.record().connections(), IsEmpty());
  EXPECT_TRUE(control.idle());
}

// The phone answers every CK 0, so the session outlives the rounds a silent
// phone is allowed.
TEST_F(FakePhoneTest, ClockSynchronisationRepeatsAfterTheInterval) {
  options.sync_interval = 150ms;
  SessionRun run(PHONE_PORT, options, NAME_TEXT);
  open(run);
  data.send(clock_sync(1, 0, 1), session_data.port);
  std::vector<std::uint64_t> stamps;
  while (stamps.size() < CLOCK_SYNC_UNANSWERED_LIMIT + 2) {
    const auto ck = next_clock_sync();
    ASSERT_TRUE(ck);
    if (ck->count == 2) continue;  // the session ending a round the phone answered
    EXPECT_EQ(ck->count, 0);
    stamps.push_back(ck->timestamp1);
    data.send(clock_sync(1, ck->timestamp1, 1), session_data.port);
  }
  EXPECT_TRUE(run.active());
  EXPECT_THAT(run.record().connections(), ElementsAre(Connection{NAME_TEXT, true}));
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    // More than the interval apart, and at most one receive time-out more.
    // Stamps count whole 100 us, so a gap just over 150 ms can read 1500: on
    // a kernel whose receive time-outs end on the millisecond (HZ 1000), the
    // sends land that close to the interval.
    EXPECT_GE(stamps[i] - stamps[i - 1], 1500u);
    EXPECT_LT(stamps[i] - stamps[i - 1], 1500u + 500u + 1000u);
  }
}

// The phone's host vanishes with its app: no BY, no refusal, nothing. After
// the allowed number of unanswered CK 0 the session ends as on BY.
TEST_F(FakePhoneTest, SilentPhoneIsReportedDisconnectedAfterUnansweredRounds) {
  options.sync_interval = 100ms;
  SessionRun run(PHONE_PORT, options, NAME_TEXT);
  open(run);  // takes the opening CK 0, which goes unanswered
  ASSERT_TRUE(run.ended());
  EXPECT_THAT(run.record().connections(),
              ElementsAre(Connection{NAME_TEXT, true}, Connection{NAME_TEXT, false}));
  EXPECT_THAT(run.record().logs(), IsEmpty());
  int more = 0;
  while (const auto ck = data.receive(1ms)) {
    const auto sync = parse_clock_sync(ck->bytes);
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->count, 0);
    ++more;
  }
  EXPECT_EQ(more, CLOCK_SYNC_UNANSWERED_LIMIT - 1);
  EXPECT_TRUE(control.idle());  // and no BY either
}

// The phone app closes its data port: the next CK 0 is refused by the
// phone's host, Linux reports the refusal on the data socket, and the session
// ends as it would on BY.
TEST_F(FakePhoneTest, RefusedClockSyncEndsTheSession) {
  if (running_under_wine()) {
    GTEST_SKIP() << "Wine never reports a refused datagram; see WinsockReceiveError";
  }
  options.sync_interval = 100ms;
  SessionRun run(PHONE_PORT, options, NAME_TEXT);
  open(run);
  data.socket().close();
  ASSERT_TRUE(run.ended());
  EXPECT_THAT(run.record().connections(),
              ElementsAre(Connection{NAME_TEXT, true}, Connection{NAME_TEXT, false}));
}

#ifndef _WIN32
// Linux only: the phone is put out of reach by the routing of the test's own
// network namespace and by an ICMP error made by hand. Windows takes the
// same decision on its own error numbers (UnreachableErrors).

// While alive, nothing can be sent to the phone's data port, as when its
// Wi-Fi is gone: "Network is unreachable" on every send there.
class NoRouteToPhoneData {
 public:
  NoRouteToPhoneData() {
    // The local table is looked up after the rule, not first as usual.
    run("ip rule add pref 10 to 127.0.0.1 ipproto udp dport " + std::to_string(PHONE_PORT + 1) +
        " unreachable && ip rule add pref 20 lookup local && ip rule del pref 0");
  }
  ~NoRouteToPhoneData() {
    run("ip rule add pref 0 lookup local && ip rule del pref 20 && ip rule del pref 10");
  }
  NoRouteToPhoneData(const NoRouteToPhoneData&) = delete;
  NoRouteToPhoneData& operator=(const NoRouteToPhoneData&) = delete;

 private:
  static void run(const std::string& command) {
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
};

std::uint16_t internet_checksum(const Bytes& bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
  if (bytes.size() % 2 != 0) sum += bytes.back() << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// What a router sends when the phone's host stopped answering on its link:
// ICMP "host unreachable" about a datagram from `from` to `to`.
void send_host_unreachable(net::Ipv4Endpoint from, net::Ipv4Endpoint to) {
  const auto be16 = [](Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  };
  const auto be32 = [&](Bytes& b, std::uint32_t v) {
    be16(b, v >> 16);
    be16(b, v & 0xFFFF);
  };
  Bytes original{0x45, 0, 0, 36, 0, 0, 0, 0, 64, IPPROTO_UDP, 0, 0};  // the datagram's IP header
  be32(original, from.address);
  be32(original, to.address);
  const std::uint16_t header_sum = internet_checksum(original);
  original[10] = static_cast<std::uint8_t>(header_sum >> 8);
  original[11] = static_cast<std::uint8_t>(header_sum);
  be16(original, from.port);  // and the first 8 bytes of its UDP header
  be16(original, to.port);
  be16(original, 16);
  be16(original, 0);
  Bytes icmp{3, 1, 0, 0, 0, 0, 0, 0};  // destination unreachable: host
  icmp.insert(icmp.end(), original.begin(), original.end());
  const std::uint16_t sum = internet_checksum(icmp);
  icmp[2] = static_cast<std::uint8_t>(sum >> 8);
  icmp[3] = static_cast<std::uint8_t>(sum);

  const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  ASSERT_GE(raw, 0) << "raw socket (root in the test's namespace)";
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_addr.s_addr = htonl(from.address);
  EXPECT_EQ(
      ::sendto(raw, icmp.data(), icmp.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest),
      static_cast<ssize_t>(icmp.size()));
  ::close(raw);
}

// A phone briefly out of reach (off Wi-Fi for a moment) keeps its session:
// neither the error the system reports for it nor a CK 0 that cannot be sent
// ends it; the phone answering the next clock synchronisation is all it takes.
TEST_F(FakePhoneTest, PhoneBrieflyOutOfReachKeepsItsSession) {
  struct Case {
    const char* what;
    std::function<void(FakePhoneTest&)> out_of_reach;
  };
  const Case cases[] = {
      {"an ICMP host unreachable on the data port",
       [](FakePhoneTest& t) {
         send_host_unreachable({LOOPBACK, t.session_data.port}, {LOOPBACK, PHONE_PORT + 1});
       }},
      {"no route to the phone for a clock synchronisation",
       [](FakePhoneTest& t) {
         const NoRouteToPhoneData gone;
         // Long enough for one CK 0 to fail, short of the rounds that end the session.
         std::this_thread::sleep_for(t.options.sync_interval * 3 / 2);
       }},
  };
  options.sync_interval = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionRun run(PHONE_PORT, options, NAME_TEXT);
    const Invitation invitation = open(run);
    data.send(clock_sync(1, 1, 1), session_data.port);  // the opening round answered
    c.out_of_reach(*this);
    // The phone is back and answers the next CK 0; the session goes on.
    std::optional<ClockSync> ck0;
    while ((ck0 = clock_sync_in(receive_past_repeats(data, invitation.token))) && ck0->count != 0) {
    }
    ASSERT_TRUE(ck0) << "the session sent no more CK 0";
    data.send(clock_sync(1, ck0->timestamp1, 1), session_data.port);
    std::optional<ClockSync> ck2;
    while ((ck2 = next_clock_sync()) && ck2->count != 2) {
    }
    ASSERT_TRUE(ck2) << "the session did not end the round";
    EXPECT_TRUE(run.active());
    EXPECT_THAT(run.record().connections(), ElementsAre(Connection{NAME_TEXT, true}));
    data.send(command("BY"), session_data.port);
    ASSERT_TRUE(run.ended());
    while (!data.idle() || !control.idle()) {
    }
  }
}

// Two iPhones at two addresses steer one engine: when one leaves, or a second
// one's invitation is refused, the card shows the one still in session.
TEST_F(FakePhoneTest, TheCardShowsTheIphoneStillInSession) {
  const std::string stage = "Stage iPhone";
  struct Case {
    const char* what;
    bool second_opens;  // then says BY; else it refuses the invitation
  };
  for (const Case c :
       {Case{"the second one says BY", true}, Case{"the second one refuses", false}}) {
    SCOPED_TRACE(c.what);
    testing::EngineFixture fix;
    UdpTestPeer stage_control{PHONE_PORT, OTHER_HOST};
    UdpTestPeer stage_data{PHONE_PORT + 1, OTHER_HOST};
    const auto status = [&] { return fix.engine->get_status().iphone; };
    SessionRun studio({LOOPBACK, PHONE_PORT}, options, NAME_TEXT, fix.engine);
    open(studio);
    ASSERT_TRUE(eventually([&] { return status() == NAME_TEXT; }));

    SessionRun second({OTHER_HOST, PHONE_PORT}, options, stage, fix.engine);
    const Invitation on_control = expect_invitation(stage_control);
    if (c.second_opens) {
      stage_control.send(command("OK"), on_control.from.port);
      const Invitation on_data = expect_invitation(stage_data);
      stage_data.send(command("OK"), on_data.from.port);
      ASSERT_TRUE(eventually([&] { return status() == stage; }));
      stage_data.send(command("BY"), on_data.from.port);
    } else {
      stage_control.send(command("NO"), on_control.from.port);
    }
    ASSERT_TRUE(second.ended());
    EXPECT_THAT(second.record().connections(), ::testing::Contains(Connection{stage, false}));
    EXPECT_EQ(status(), NAME_TEXT);
    EXPECT_TRUE(studio.active());

    data.send(command("BY"), session_data.port);
    ASSERT_TRUE(studio.ended());
    EXPECT_EQ(status(), std::nullopt);
    while (!data.idle() || !control.idle()) {
    }
  }
}
#endif

}  // namespace
}  // namespace kvd
