#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <stop_token>

#include "discovery_harness.hpp"
#include "engine_run.hpp"
#include "phone/avahi/avahi_browser.hpp"

// iPhone discovery end to end: Avahi finds what python3-zeroconf announces in
// the phone's namespace, and the engine that engine_setup started invites npm
// rtpmidi there. Each case runs in a network namespace of its own (netns-run).

namespace kvd {
namespace {

using namespace kvd::testing;

constexpr std::uint16_t PHONE_PORT = 5004;
const std::string STUDIO = "Studio iPhone";
const std::string STUDIO_FULL = "Studio iPhone._apple-midi._udp.local.";

std::string found_line(const std::string& name, const std::string& address, std::uint16_t port) {
  return "found '" + name + "' at " + address + ":" + std::to_string(port) + " - connecting...";
}
std::string connected_line(const std::string& name) {
  return "iPhone '" + name + "' CONNECTED (wireless)";
}
std::string disconnected_line(const std::string& name) {
  return "iPhone '" + name + "' disconnected";
}

struct DiscoveryNetworkTest : ::testing::Test {
  PhoneNamespace phone_net;
  PrivateAvahi avahi;
  RecordedEvents recorded;
  std::stop_source browsing;  // discovery outlives the daemon: it ends this way
  std::unique_ptr<Announcer> announcer;
  std::unique_ptr<ChildProcess> phone;
  std::unique_ptr<EngineRun> engine;

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(PEERS_DIR + "/node_modules/rtpmidi"))
        << "scripts/test installs the npm peers";
    ::unsetenv("KVD_ALLOW_LOCAL");
    ::unsetenv("COMPUTERNAME");
  }
  void TearDown() override {
    phone.reset();
    announcer.reset();
    browsing.request_stop();  // discovery's stream closes: it ends
    avahi.stop_daemon();
    if (engine) engine->stop();
  }

  void start_korvanda(PrivateAvahi::Publishing publishing = PrivateAvahi::Publishing::Off,
                      AppleMidiOptions sessions = {}, LookAgainTimes look_again = {}) {
    avahi.start_daemon(publishing);
    announcer = std::make_unique<Announcer>(phone_net);
    engine = std::make_unique<EngineRun>(recorded.wrap(browser()), std::move(sessions), look_again);
  }
  MdnsBrowserFactory browser() {
    return [stop = browsing.get_token()] { return avahi::create_browser_until(stop); };
  }
  std::size_t unavailable_lines() const {
    const auto logs = engine->logs();
    return static_cast<std::size_t>(std::count_if(logs.begin(), logs.end(), [](const auto& l) {
      return l.rfind("mDNS unavailable: ", 0) == 0;
    }));
  }
  void start_phone(std::uint16_t port = PHONE_PORT) {
    phone = start_rtpmidi_phone(phone_net.inside({}), PHONE_ADDRESS, port);
  }
  // Announces the phone and waits until the engine has opened its session.
  void connect_phone(std::uint16_t port) {
    ASSERT_TRUE(announcer->announce(STUDIO, port, {PHONE_ADDRESS}));
    ASSERT_TRUE(engine->wait_for_log(found_line(STUDIO, PHONE_ADDRESS, port)));
    ASSERT_EQ(phone->read_line("PEER ", 20s), "connected");
    ASSERT_EQ(phone->read_line("PEER ", 20s), "synced");
    ASSERT_TRUE(engine->wait_for_log(connected_line(STUDIO)));
    EXPECT_EQ(engine->engine->get_status().iphone, STUDIO);
  }
  // SIGINT makes the phone say BY; the session ends and reports it.
  void hang_up_phone() {
    phone->signal(SIGINT);
    phone->wait();
    phone.reset();
    ASSERT_TRUE(engine->wait_for_log(disconnected_line(STUDIO)));
  }
};

TEST_F(DiscoveryNetworkTest, AnnouncedPhoneIsFoundConnectedAndSteersTheEngine) {
  start_korvanda();
  start_phone();
  connect_phone(PHONE_PORT);

  // Transpose +6 by the coarse-tuning RPN, then a burst flagging E and A.
  phone->write_line("b06500 b06402 b00646 b01408 b01412");
  ASSERT_EQ(phone->read_line("PEER ", 5s), "sent");
  ASSERT_TRUE(eventually([&] {
    const auto s = engine->engine->get_status();
    return s.transpose == 6 && s.flats == PitchClassSet::of({4, 9});
  }));
  const auto control =
      EngineProbe::control(*engine->engine).with([](const ControlState& c) { return c; });
  EXPECT_EQ(control.transpose, 6);
  EXPECT_EQ(control.flats, PitchClassSet::of({4, 9}));

  hang_up_phone();
  EXPECT_EQ(engine->engine->get_status().iphone, std::nullopt);
  EXPECT_EQ(engine->count_log(connected_line(STUDIO)), 1u);
  EXPECT_EQ(engine->count_log(disconnected_line(STUDIO)), 1u);
  EXPECT_EQ(engine->count_log(found_line(STUDIO, PHONE_ADDRESS, PHONE_PORT)), 1u);
}

// The phone's app is suspended (the screen locked) and later resumes: its
// session ends once the clock synchronisations go unanswered, and the phone,
// still announced and never announced anew, is connected again as soon as it
// answers; a CC 20 from it then reaches the engine. Short intervals stand in
// for the production ones: the silence outlasts the session's end and
// several looks that go unanswered.
TEST_F(DiscoveryNetworkTest, PhoneSilentForAWhileIsConnectedAgainOnceItAnswers) {
  AppleMidiOptions sessions;
  sessions.receive_timeout = 100ms;
  sessions.sync_interval = 300ms;  // ended after about a second of silence
  start_korvanda(PrivateAvahi::Publishing::Off, sessions, LookAgainTimes{100ms, 200ms, 800ms});
  start_phone();
  connect_phone(PHONE_PORT);

  phone->signal(SIGSTOP);
  ASSERT_TRUE(engine->wait_for_log(disconnected_line(STUDIO), 10s));
  EXPECT_EQ(engine->engine->get_status().iphone, std::nullopt);
  ASSERT_TRUE(engine->wait_for_log("iPhone '" + STUDIO + "' lost - looking for it again at " +
                                   PHONE_ADDRESS + ":" + std::to_string(PHONE_PORT)));
  std::this_thread::sleep_for(3s);
  phone->signal(SIGCONT);

  ASSERT_TRUE(eventually([&] { return engine->count_log(connected_line(STUDIO)) == 2; }, 10s));
  EXPECT_EQ(engine->engine->get_status().iphone, STUDIO);
  // The phone sends MIDI on its new stream once our clock round with it is done.
  ASSERT_TRUE(eventually(
      [&] {
        phone->write_line("b01408");  // E quarter-flat
        return phone->read_line("PEER ", 5s) == "sent" &&
               eventually(
                   [&] { return engine->engine->get_status().flats == PitchClassSet::of({4}); },
                   300ms);
      },
      10s));
  EXPECT_EQ(engine->count_log(found_line(STUDIO, PHONE_ADDRESS, PHONE_PORT)), 1u);
  EXPECT_EQ(engine->count_log(disconnected_line(STUDIO)), 1u);  // the unanswered looks are quiet
  EXPECT_GE(engine->sessions_started(), 3u);  // the first, an unanswered look, the answered one
}

TEST_F(DiscoveryNetworkTest, PhoneAnnouncedAgainAfterItsSessionEndedIsConnectedAgain) {
  start_korvanda();
  start_phone(PHONE_PORT);
  connect_phone(PHONE_PORT);
  hang_up_phone();

  // The app comes back on other ports and announces itself anew.
  ASSERT_TRUE(announcer->withdraw(STUDIO));
  constexpr std::uint16_t NEW_PORT = 5010;
  start_phone(NEW_PORT);
  connect_phone(NEW_PORT);
  EXPECT_EQ(engine->count_log(connected_line(STUDIO)), 2u);
  EXPECT_EQ(engine->count_log(disconnected_line(STUDIO)), 1u);
  EXPECT_EQ(engine->sessions_started(), 2u);
}

// A service whose address is this computer's, or that has no IPv4 address, is
// skipped without a word. A witness announced after the skipped service was
// resolved shows that its event has been handled: discovery takes the events
// in order.
struct SkippedCase {
  const char* what;
  const char* address;   // where the service says it is
  const char* computer;  // COMPUTERNAME, or null
};

// Announces the witness phone and checks that it alone was connected.
void expect_only_the_witness_connected(DiscoveryNetworkTest& t, const std::string& skipped) {
  constexpr std::uint16_t WITNESS_PORT = 5006;
  t.start_phone(WITNESS_PORT);
  ASSERT_TRUE(t.announcer->announce("Witness", WITNESS_PORT, {PHONE_ADDRESS}));
  ASSERT_TRUE(t.engine->wait_for_log(found_line("Witness", PHONE_ADDRESS, WITNESS_PORT)));
  for (const auto& line : t.engine->logs()) {
    EXPECT_EQ(line.find(skipped), std::string::npos) << line;
  }
  EXPECT_EQ(t.engine->sessions_started(), 1u);
}

void PrintTo(const SkippedCase& c, std::ostream* os) { *os << c.what; }

struct SkippedServiceTest : DiscoveryNetworkTest, ::testing::WithParamInterface<SkippedCase> {};

TEST_P(SkippedServiceTest, IsIgnoredSilently) {
  const auto& c = GetParam();
  if (c.computer) ::setenv("COMPUTERNAME", c.computer, 1);
  start_korvanda();
  const std::string skipped = "Skipped iPhone";
  ASSERT_TRUE(announcer->announce(skipped, PHONE_PORT, {c.address}));
  ASSERT_TRUE(eventually(
      [&] { return recorded.resolved(skipped + "._apple-midi._udp.local.", c.address); }, 20s));
  expect_only_the_witness_connected(*this, skipped);
}

// The interface case needs no name: the engine's end of the veth pair is an
// address of this computer by itself. The name case resolves to an address
// that no interface of the namespace has.
INSTANTIATE_TEST_SUITE_P(
    Cases, SkippedServiceTest,
    ::testing::Values(SkippedCase{"Loopback", "127.0.0.1", nullptr},
                      SkippedCase{"InterfaceAddress", KORVANDA_ADDRESS, nullptr},
                      SkippedCase{"ComputerName", "10.77.0.9", "10.77.0.9"},
                      SkippedCase{"Ipv6Only", "fd77::2", nullptr}),
    [](const ::testing::TestParamInfo<SkippedCase>& info) { return std::string(info.param.what); });

// Another program of this computer has the Avahi daemon announce a service,
// at an address that is not this computer's (here the phone's): the daemon's
// word that the service is its own is enough to skip it.
const std::string PUBLISHED_HERE = "Published here";

TEST_F(DiscoveryNetworkTest, ServiceTheDaemonAnnouncesItselfIsSkipped) {
  start_korvanda(PrivateAvahi::Publishing::ForClients);
  ASSERT_TRUE(avahi.publish(PUBLISHED_HERE, PHONE_PORT, "kvd-elsewhere.local", PHONE_ADDRESS));
  const std::string full = PUBLISHED_HERE + "._apple-midi._udp.local.";
  ASSERT_TRUE(eventually([&] { return recorded.resolved(full, PHONE_ADDRESS); }, 20s));
  EXPECT_TRUE(recorded.always_local(full));
  expect_only_the_witness_connected(*this, PUBLISHED_HERE);
}

TEST_F(DiscoveryNetworkTest, ServiceTheDaemonAnnouncesItselfIsConnectedWhenLocalIsAllowed) {
  ::setenv("KVD_ALLOW_LOCAL", "", 1);
  start_korvanda(PrivateAvahi::Publishing::ForClients);
  start_phone();
  ASSERT_TRUE(avahi.publish(PUBLISHED_HERE, PHONE_PORT, "kvd-elsewhere.local", PHONE_ADDRESS));
  ASSERT_TRUE(engine->wait_for_log(found_line(PUBLISHED_HERE, PHONE_ADDRESS, PHONE_PORT)));
  ASSERT_EQ(phone->read_line("PEER ", 20s), "connected");
  ASSERT_TRUE(engine->wait_for_log(connected_line(PUBLISHED_HERE)));
  EXPECT_TRUE(recorded.always_local(PUBLISHED_HERE + "._apple-midi._udp.local."));
}

TEST_F(DiscoveryNetworkTest, ServiceOnThisComputerIsConnectedWhenLocalIsAllowed) {
  ::setenv("KVD_ALLOW_LOCAL", "", 1);
  start_korvanda();
  // The phone runs on this computer, on loopback.
  phone = start_rtpmidi_phone({}, "127.0.0.1", PHONE_PORT);
  ASSERT_TRUE(announcer->announce(STUDIO, PHONE_PORT, {"127.0.0.1"}));
  ASSERT_TRUE(engine->wait_for_log(found_line(STUDIO, "127.0.0.1", PHONE_PORT)));
  ASSERT_EQ(phone->read_line("PEER ", 20s), "connected");
  ASSERT_TRUE(engine->wait_for_log(connected_line(STUDIO)));
}

// No daemon when the engine starts: one line, the rest of the engine runs,
// and discovery waits for the daemon.
TEST_F(DiscoveryNetworkTest, WithoutAvahiDaemonDiscoveryLogsOnceAndTheRestRuns) {
  engine = std::make_unique<EngineRun>(browser());  // the bus runs, no daemon on it
  ASSERT_TRUE(engine->wait_for_log("mDNS unavailable: Daemon not running"));
  EXPECT_EQ(unavailable_lines(), 1u);

  // The port, the keyboard and the Android link came up all the same.
  ASSERT_TRUE(eventually([&] {
    const auto s = engine->engine->get_status();
    return s.output == "Korvanda" && s.keyboard == "USB Keyboard";
  }));
  UdpTestPeer android;
  ASSERT_TRUE(eventually([&] {
    android.send({0xFE}, ANDROID_PORT);
    return android.receive(100ms).has_value();
  }));
  // The link answers first and marks the phone connected just after.
  EXPECT_TRUE(eventually([&] { return engine->engine->get_status().android_connected; }));
  EXPECT_FALSE(engine->emitter->payloads_of("status").empty());

  // The daemon starts late (the engine came up first at boot): phones are found.
  avahi.start_daemon();
  ASSERT_TRUE(engine->wait_for_log("mDNS available again"));
  announcer = std::make_unique<Announcer>(phone_net);
  start_phone();
  connect_phone(PHONE_PORT);
  EXPECT_EQ(unavailable_lines(), 1u);
  EXPECT_EQ(engine->count_log("mDNS available again"), 1u);
  EXPECT_FALSE(engine->discovery_ended());
}

// The daemon restarts (a package upgrade does that) while a phone is
// connected: one line when it goes, one when it is back, the live session
// goes on, and a phone announced after the restart is found and connected.
TEST_F(DiscoveryNetworkTest, DiscoveryComesBackWhenTheDaemonRestarts) {
  start_korvanda();
  start_phone();
  connect_phone(PHONE_PORT);

  avahi.stop_daemon();
  ASSERT_TRUE(engine->wait_for_log("mDNS unavailable: Daemon connection failed"));
  avahi.start_daemon();
  ASSERT_TRUE(engine->wait_for_log("mDNS available again"));
  EXPECT_EQ(engine->engine->get_status().iphone, STUDIO);

  constexpr std::uint16_t STAGE_PORT = 5010;
  const std::string stage = "Stage iPhone";
  auto stage_phone = start_rtpmidi_phone(phone_net.inside({}), PHONE_ADDRESS, STAGE_PORT);
  ASSERT_TRUE(announcer->announce(stage, STAGE_PORT, {PHONE_ADDRESS}));
  ASSERT_TRUE(engine->wait_for_log(found_line(stage, PHONE_ADDRESS, STAGE_PORT)));
  ASSERT_EQ(stage_phone->read_line("PEER ", 20s), "connected");
  ASSERT_TRUE(engine->wait_for_log(connected_line(stage)));

  EXPECT_EQ(unavailable_lines(), 1u);
  EXPECT_EQ(engine->count_log("mDNS available again"), 1u);
  // The first phone, still connected, was not invited a second time.
  EXPECT_EQ(engine->count_log(found_line(STUDIO, PHONE_ADDRESS, PHONE_PORT)), 1u);
  EXPECT_EQ(engine->sessions_started(), 2u);
  EXPECT_FALSE(engine->discovery_ended());
}

}  // namespace
}  // namespace kvd
