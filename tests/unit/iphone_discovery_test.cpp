#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>

#include "fakes.hpp"
#include "phone/iphone_discovery.hpp"
#include "phone_intake_functions.hpp"

namespace kvd {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = MdnsEvent::Kind;
using namespace std::chrono_literals;

constexpr net::Ipv4Address ip(int a, int b, int c, int d) {
  return static_cast<net::Ipv4Address>((a << 24) | (b << 16) | (c << 8) | d);
}
const Ipv6Address IPV6_ADDRESS{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

MdnsEvent resolved(std::string fullname, std::vector<MdnsAddress> addresses,
                   std::uint16_t port = 5004) {
  return {Kind::ServiceResolved, std::move(fullname), std::move(addresses), port};
}

// A service the browser says this computer announces itself.
MdnsEvent resolved_local(std::string fullname, std::vector<MdnsAddress> addresses) {
  auto event = resolved(std::move(fullname), std::move(addresses));
  event.local = true;
  return event;
}

// Plays a fixed list of events, then closes the stream. `before_event` runs
// before event i is handed out, so that a test can end a session in between.
class ScriptedBrowser final : public MdnsBrowser {
 public:
  struct Shared {
    std::vector<MdnsEvent> events;
    std::optional<std::string> browse_error;
    std::function<void(std::size_t)> before_event;
    std::vector<std::string> browsed;
    std::size_t handed_out = 0;
    // How long discovery let the browser wait before each event.
    std::vector<std::optional<std::chrono::milliseconds>> waits;
  };
  explicit ScriptedBrowser(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Result<void> browse(std::string_view type) override {
    shared_->browsed.emplace_back(type);
    if (shared_->browse_error) return Failure{*shared_->browse_error};
    return {};
  }
  std::optional<MdnsEvent> next_event(std::optional<std::chrono::milliseconds> wait) override {
    auto& s = *shared_;
    if (s.handed_out == s.events.size()) return std::nullopt;
    s.waits.push_back(wait);
    if (s.before_event) s.before_event(s.handed_out);
    return s.events[s.handed_out++];
  }

 private:
  std::shared_ptr<Shared> shared_;
};

struct DiscoveryTest : ::testing::Test {
  std::shared_ptr<ScriptedBrowser::Shared> browser = std::make_shared<ScriptedBrowser::Shared>();
  std::optional<std::string> create_error;
  std::vector<std::string> logs;
  std::vector<SessionStart> sessions;
  // The clock's time of each log line and of each session's start.
  std::vector<MonoTime> logged_at;
  std::vector<MonoTime> started_at;
  std::map<std::string, std::string> env;
  std::vector<net::Ipv4Address> interfaces{net::IPV4_LOOPBACK, ip(172, 17, 0, 1)};
  std::vector<net::Ipv4Address> host_addresses{ip(192, 168, 1, 10)};
  int resolutions = 0;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  LookAgainTimes look_again{1000ms, 1000ms, 4000ms};

  std::shared_ptr<PhoneIntake> intake() {
    auto c = std::make_shared<testing::PhoneIntakeFunctions>();
    c->log = [this](std::string line) {
      logs.push_back(std::move(line));
      logged_at.push_back(clock->now());
    };
    return c;
  }

  void run() {
    IphoneDiscoveryOptions options;
    options.create_browser = [this]() -> MdnsBrowserResult {
      if (create_error) return Failure{*create_error};
      return std::unique_ptr<MdnsBrowser>(std::make_unique<ScriptedBrowser>(browser));
    };
    options.local_sources.environment = [this](const char* name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    options.local_sources.interface_addresses = [this] { return interfaces; };
    options.local_sources.host_name = [] { return std::optional<std::string>("studio-pc"); };
    options.local_sources.resolve = [this](const std::string& name) {
      ++resolutions;
      return name == "studio-pc" ? host_addresses : std::vector<net::Ipv4Address>{};
    };
    options.start_session = [this](SessionStart s) {
      sessions.push_back(std::move(s));
      started_at.push_back(clock->now());
    };
    options.clock = clock;
    options.look_again = look_again;
    iphone_discovery_worker(intake(), std::move(options));
  }
};

TEST_F(DiscoveryTest, BrowserThatCannotBeCreatedLogsOnceAndEnds) {
  create_error = "Daemon not running";
  run();
  EXPECT_THAT(logs, ElementsAre("mDNS unavailable: Daemon not running"));
  EXPECT_THAT(browser->browsed, IsEmpty());
  EXPECT_EQ(resolutions, 0);
}

TEST_F(DiscoveryTest, BrowseThatFailsLogsOnceAndEnds) {
  browser->browse_error = "Bad state";
  browser->events = {resolved("Studio iPhone._apple-midi._udp.local.", {ip(10, 0, 0, 2)})};
  run();
  EXPECT_THAT(browser->browsed, ElementsAre("_apple-midi._udp.local."));
  EXPECT_THAT(logs, ElementsAre("mDNS browse failed: Bad state"));
  EXPECT_EQ(browser->handed_out, 0u);
  EXPECT_THAT(sessions, IsEmpty());
}

MdnsEvent unavailable(std::string error) {
  MdnsEvent event{Kind::Unavailable, "", {}, 0};
  event.error = std::move(error);
  return event;
}

// The daemon goes (or is not there yet) and comes back: one line each way,
// however often the browser repeats itself, and phones are found again.
TEST_F(DiscoveryTest, DaemonThatGoesAndComesBackIsLoggedOnceEachWay) {
  const auto studio = resolved("Studio iPhone._apple-midi._udp.local.", {ip(10, 0, 0, 2)}, 5004);
  browser->events = {
      {Kind::Available, "", {}, 0},  // nothing was unavailable: no line
      studio,
      unavailable("Daemon connection failed"),
      unavailable("Daemon not running"),
      {Kind::Available, "", {}, 0},
      {Kind::Available, "", {}, 0},
      studio,  // its session still lives: ignored
      resolved("Stage iPhone._apple-midi._udp.local.", {ip(10, 0, 0, 3)}, 5006),
      unavailable("Daemon not running"),
  };
  run();
  EXPECT_THAT(logs,
              ElementsAre("found 'Studio iPhone' at 10.0.0.2:5004 - connecting...",
                          "mDNS unavailable: Daemon connection failed", "mDNS available again",
                          "found 'Stage iPhone' at 10.0.0.3:5006 - connecting...",
                          "mDNS unavailable: Daemon not running"));
  EXPECT_EQ(sessions.size(), 2u);
  EXPECT_EQ(resolutions, 1);  // the local list is not built again
}

TEST_F(DiscoveryTest, ResolvedServiceStartsOneSessionWithTheEngineCallbacks) {
  browser->events = {
      {Kind::Other, "", {}, 0},
      {Kind::ServiceFound, "Studio iPhone._apple-midi._udp.local.", {}, 0},
      resolved("Studio iPhone._apple-midi._udp.local.", {ip(10, 0, 0, 2)}, 5004),
      {Kind::ServiceRemoved, "Studio iPhone._apple-midi._udp.local.", {}, 0},
  };
  run();
  EXPECT_THAT(browser->browsed, ElementsAre("_apple-midi._udp.local."));
  EXPECT_THAT(logs, ElementsAre("found 'Studio iPhone' at 10.0.0.2:5004 - connecting..."));
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].name, "Studio iPhone");
  EXPECT_EQ(sessions[0].address, ip(10, 0, 0, 2));
  EXPECT_EQ(sessions[0].port, 5004);
  EXPECT_TRUE(sessions[0].active->load());
  // The session reports to the very phone intake discovery was given.
  sessions[0].phone->log_line("no free local UDP ports for AppleMIDI");
  EXPECT_EQ(logs.back(), "no free local UDP ports for AppleMIDI");
  EXPECT_EQ(resolutions, 1);  // the local list is built once
}

TEST_F(DiscoveryTest, NameResolvedAgainWhileItsSessionLivesIsIgnored) {
  const auto studio = resolved("Studio iPhone._apple-midi._udp.local.", {ip(10, 0, 0, 2)});
  browser->events = {studio, studio,
                     resolved("Studio iPhone._apple-midi._udp.local.", {ip(10, 0, 0, 3)}, 6000)};
  run();
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_EQ(logs.size(), 1u);
}

TEST_F(DiscoveryTest, NameResolvedAfterItsSessionEndedGetsANewSession) {
  const auto studio = resolved("Studio iPhone._apple-midi._udp.local.", {ip(10, 0, 0, 2)}, 5004);
  browser->events = {studio, studio,
                     resolved("Studio iPhone._apple-midi._udp.local.", {ip(10, 0, 0, 2)}, 5008)};
  browser->before_event = [this](std::size_t i) {
    if (i == 2) sessions.at(0).active->store(false);
  };
  run();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(sessions[0].active, sessions[1].active);
  EXPECT_FALSE(sessions[0].active->load());
  EXPECT_TRUE(sessions[1].active->load());
  EXPECT_EQ(sessions[1].port, 5008);
  EXPECT_THAT(logs, ElementsAre("found 'Studio iPhone' at 10.0.0.2:5004 - connecting...",
                                "found 'Studio iPhone' at 10.0.0.2:5008 - connecting..."));
}

const std::string STUDIO_FULL = "Studio iPhone._apple-midi._udp.local.";
const std::string LOST_LINE = "iPhone 'Studio iPhone' lost - looking for it again at 10.0.0.2:5004";
const MdnsEvent TICK{};  // a wait that ran out

// The session discovery started last ends so.
void end_last(std::vector<SessionStart>& sessions, SessionEnd end) {
  sessions.back().active->store(false);
  sessions.back().end->store(end);
}

struct EndCase {
  SessionEnd end;
  bool looked_for;
};

std::string end_name(SessionEnd end) {
  const std::array<const char*, 9> names{"Running",       "NoFreePorts", "Refused",
                                         "Unanswered",    "Bye",         "PhoneSilent",
                                         "ReceiveFailed", "SendFailed",  "Failed"};
  return names.at(static_cast<std::size_t>(end));
}

void PrintTo(const EndCase& c, std::ostream* os) { *os << end_name(c.end); }

struct SessionEndTest : DiscoveryTest, ::testing::WithParamInterface<EndCase> {};

// A phone lost without a word is invited again at its last address once the
// first wait has passed, with no new resolution; any other end waits for one.
TEST_P(SessionEndTest, DecidesWhetherThePhoneIsLookedForAgain) {
  const EndCase& c = GetParam();
  browser->events = {resolved(STUDIO_FULL, {ip(10, 0, 0, 2)}), TICK, TICK, TICK};
  browser->before_event = [&](std::size_t i) {
    if (i == 1) end_last(sessions, c.end);
    if (i == 2) clock->advance(999ms);
    if (i == 3) clock->advance(1ms);
  };
  run();
  // While a session may end unseen the browser is never left waiting for ever.
  EXPECT_EQ(browser->waits[1], 1000ms);
  if (!c.looked_for) {
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_THAT(logs, ElementsAre("found 'Studio iPhone' at 10.0.0.2:5004 - connecting..."));
    EXPECT_EQ(browser->waits[2], std::nullopt);
    return;
  }
  EXPECT_EQ(browser->waits[2], 1000ms);  // until the look is due
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions[1].again);
  EXPECT_FALSE(sessions[0].again);
  EXPECT_EQ(sessions[1].address, ip(10, 0, 0, 2));
  EXPECT_EQ(sessions[1].port, 5004);
  EXPECT_TRUE(sessions[1].active->load());
  EXPECT_EQ(sessions[1].end->load(), SessionEnd::Running);
  EXPECT_THAT(logs,
              ElementsAre("found 'Studio iPhone' at 10.0.0.2:5004 - connecting...", LOST_LINE));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SessionEndTest,
    ::testing::Values(EndCase{SessionEnd::PhoneSilent, true},
                      EndCase{SessionEnd::ReceiveFailed, true},
                      EndCase{SessionEnd::SendFailed, true}, EndCase{SessionEnd::Failed, true},
                      EndCase{SessionEnd::Bye, false}, EndCase{SessionEnd::Refused, false},
                      EndCase{SessionEnd::Unanswered, false},
                      EndCase{SessionEnd::NoFreePorts, false}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return end_name(info.param.end); });

// While the phone does not answer, the waits between looks double up to the
// longest; a look that opens and is lost again starts from the first wait.
TEST_F(DiscoveryTest, LooksAgainLessOftenWhileThePhoneStaysAway) {
  std::vector<std::function<void()>> steps = {
      [&] { end_last(sessions, SessionEnd::PhoneSilent); },  // look in 1 s
      [&] { clock->advance(1s); },                           // look 1
      [&] { end_last(sessions, SessionEnd::Unanswered); },   // next in 2 s
      [&] { clock->advance(1999ms); },
      [&] { clock->advance(1ms); },                         // look 2
      [&] { end_last(sessions, SessionEnd::Unanswered); },  // next in 4 s
      [&] { clock->advance(4s); },                          // look 3
      [&] { end_last(sessions, SessionEnd::Unanswered); },  // next in 4 s: the longest
      [&] { clock->advance(3999ms); },
      [&] { clock->advance(1ms); },                         // look 4: it answers
      [&] { end_last(sessions, SessionEnd::SendFailed); },  // lost again: look in 1 s
      [&] { clock->advance(1s); },                          // look 5
  };
  browser->events = {resolved(STUDIO_FULL, {ip(10, 0, 0, 2)})};
  browser->events.resize(steps.size() + 1, TICK);
  browser->before_event = [&](std::size_t i) {
    if (i > 0) steps.at(i - 1)();
  };
  run();
  ASSERT_EQ(sessions.size(), 6u);
  for (std::size_t i = 1; i < sessions.size(); ++i) {
    EXPECT_TRUE(sessions[i].again) << i;
    EXPECT_EQ(sessions[i].address, ip(10, 0, 0, 2)) << i;
  }
  // The browser waits until the next look is due.
  EXPECT_EQ(browser->waits[4], 2000ms);
  EXPECT_EQ(browser->waits[5], 1ms);
  EXPECT_EQ(browser->waits[9], 4000ms);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), LOST_LINE), 2);
  EXPECT_EQ(logs.size(), 3u);  // and the first "found" line
}

// Looking for a lost phone stops when its service is withdrawn or it says
// no; a new resolution connects it at once, at the new address.
struct LookingCase {
  const char* what;
  std::function<void(DiscoveryTest&)> between;  // after the loss
  MdnsEvent event;                              // then
  std::size_t sessions;
};

void PrintTo(const LookingCase& c, std::ostream* os) { *os << c.what; }

struct LookingTest : DiscoveryTest, ::testing::WithParamInterface<LookingCase> {};

TEST_P(LookingTest, StopsOnAWithdrawalOrARefusalAndYieldsToANewResolution) {
  const LookingCase& c = GetParam();
  browser->events = {resolved(STUDIO_FULL, {ip(10, 0, 0, 2)}), TICK, c.event, TICK, TICK};
  browser->before_event = [&](std::size_t i) {
    if (i == 1) end_last(sessions, SessionEnd::PhoneSilent);
    if (i == 2) c.between(*this);
    if (i == 3 && sessions.size() == 2) end_last(sessions, SessionEnd::Refused);
    if (i == 4) clock->advance(1h);
  };
  run();
  ASSERT_EQ(sessions.size(), c.sessions);
  if (c.event.kind == Kind::ServiceResolved) {
    EXPECT_FALSE(sessions[1].again);
    EXPECT_EQ(sessions[1].address, ip(10, 0, 0, 9));
    EXPECT_EQ(sessions[1].port, 5010);
    EXPECT_EQ(logs.back(), "found 'Studio iPhone' at 10.0.0.9:5010 - connecting...");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LookingTest,
    ::testing::Values(
        LookingCase{
            "Withdrawn", [](DiscoveryTest&) {}, {Kind::ServiceRemoved, STUDIO_FULL, {}, 0}, 1},
        // The first look starts at the next event, and is refused.
        LookingCase{"RefusedByThePhone", [](DiscoveryTest& t) { t.clock->advance(1s); }, TICK, 2},
        LookingCase{"ResolvedAtANewAddress", [](DiscoveryTest&) {},
                    resolved(STUDIO_FULL, {ip(10, 0, 0, 9)}, 5010), 2}),
    [](const ::testing::TestParamInfo<LookingCase>& info) { return std::string(info.param.what); });

// The phone moved while its session lived: the look after its loss goes to
// where it was last resolved.
TEST_F(DiscoveryTest, LooksAgainWhereThePhoneWasLastResolved) {
  browser->events = {resolved(STUDIO_FULL, {ip(10, 0, 0, 2)}),
                     resolved(STUDIO_FULL, {ip(10, 0, 0, 9)}, 5010), TICK, TICK};
  browser->before_event = [&](std::size_t i) {
    if (i == 2) end_last(sessions, SessionEnd::PhoneSilent);
    if (i == 3) clock->advance(1s);
  };
  run();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1].address, ip(10, 0, 0, 9));
  EXPECT_EQ(sessions[1].port, 5010);
  EXPECT_THAT(logs, Contains("iPhone 'Studio iPhone' lost - looking for it again at "
                             "10.0.0.9:5010"));
}

// The clock's times since `start`, for comparing with durations.
std::vector<std::chrono::milliseconds> since(MonoTime start, const std::vector<MonoTime>& times) {
  std::vector<std::chrono::milliseconds> out;
  for (const auto t : times) out.push_back(std::chrono::ceil<std::chrono::milliseconds>(t - start));
  return out;
}

std::string given_up_line(const std::string& time) {
  return "iPhone 'Studio iPhone' not found for " + time + " - no longer looking for it";
}

// A lost phone that answers none of the looks is looked for until the give-up
// time has passed since its loss: no look starts after it, the phone is given
// up with one line, and nothing more happens for it. A look that fails inside
// counts as unanswered: no new "lost" line, and the waits go on growing.
struct GiveUpCase {
  const char* what;
  LookAgainTimes times;
  SessionEnd look_end;
  std::chrono::milliseconds look_lasts;
  std::vector<std::chrono::milliseconds> looks;  // since the loss
  std::chrono::milliseconds given_up;            // since the loss
  const char* time_text;
};

void PrintTo(const GiveUpCase& c, std::ostream* os) { *os << c.what; }

struct GiveUpTest : DiscoveryTest, ::testing::WithParamInterface<GiveUpCase> {};

TEST_P(GiveUpTest, StopsLookingOnceTheTimeHasPassed) {
  const GiveUpCase& c = GetParam();
  look_again = c.times;
  browser->events = {resolved(STUDIO_FULL, {ip(10, 0, 0, 2)})};
  browser->events.resize(40, TICK);
  const MonoTime lost = clock->now();
  // Each look ends as the case says; between looks the clock goes on to
  // whatever discovery waits for, and by an hour when it waits for nothing.
  browser->before_event = [&](std::size_t i) {
    if (i == 1) {
      end_last(sessions, SessionEnd::PhoneSilent);
    } else if (i > 1 && sessions.back().active->load()) {
      clock->advance(c.look_lasts);
      end_last(sessions, c.look_end);
    } else if (i > 1) {
      clock->advance(browser->waits.back().value_or(1h));
    }
  };
  run();
  EXPECT_EQ(since(lost, {started_at.begin() + 1, started_at.end()}), c.looks);
  for (std::size_t i = 1; i < sessions.size(); ++i) {
    EXPECT_TRUE(sessions[i].again) << i;
    EXPECT_EQ(sessions[i].address, ip(10, 0, 0, 2)) << i;
  }
  EXPECT_THAT(logs, ElementsAre("found 'Studio iPhone' at 10.0.0.2:5004 - connecting...", LOST_LINE,
                                given_up_line(c.time_text)));
  EXPECT_EQ(since(lost, {logged_at.back()}), std::vector{c.given_up});
  // Given up, the phone keeps the browser waiting for nothing.
  EXPECT_EQ(browser->waits.back(), std::nullopt);
}

LookAgainTimes look_times(std::chrono::milliseconds first, std::chrono::milliseconds longest,
                          std::chrono::milliseconds give_up) {
  return {1000ms, first, longest, give_up};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GiveUpTest,
    ::testing::Values(GiveUpCase{"Unanswered",
                                 look_times(1s, 4s, 20s),
                                 SessionEnd::Unanswered,
                                 0ms,
                                 {1s, 3s, 7s, 11s, 15s, 19s},
                                 20s,
                                 "20 seconds"},
                      GiveUpCase{"Failed",
                                 look_times(1s, 4s, 20s),
                                 SessionEnd::Failed,
                                 0ms,
                                 {1s, 3s, 7s, 11s, 15s, 19s},
                                 20s,
                                 "20 seconds"},
                      // The last look, still out when the time is over, ends it.
                      GiveUpCase{"LookStillOutAtTheTime",
                                 look_times(1s, 4s, 20s),
                                 SessionEnd::Unanswered,
                                 5s,
                                 {1s, 8s, 17s},
                                 22s,
                                 "20 seconds"},
                      GiveUpCase{"OneMinute",
                                 look_times(20s, 40s, 1min),
                                 SessionEnd::Failed,
                                 0ms,
                                 {20s},
                                 1min,
                                 "1 minute"},
                      GiveUpCase{"NotWholeSeconds",
                                 look_times(1s, 4s, 2500ms),
                                 SessionEnd::Unanswered,
                                 0ms,
                                 {1s},
                                 2500ms,
                                 "2500 ms"},
                      // The production time, with looks far apart.
                      GiveUpCase{"TenMinutesByDefault",
                                 [] {
                                   LookAgainTimes t;
                                   t.first_wait = 5min;
                                   t.longest_wait = 5min;
                                   return t;
                                 }(),
                                 SessionEnd::Unanswered,
                                 0ms,
                                 {5min},
                                 10min,
                                 "10 minutes"}),
    [](const ::testing::TestParamInfo<GiveUpCase>& info) { return std::string(info.param.what); });

// A phone given up is connected again when its service is resolved anew,
// withdrawn in between or not, and looked for again, with its full time,
// should it be lost again.
struct BackAfterGivingUpCase {
  const char* what;
  MdnsEvent between;  // after giving up
};

void PrintTo(const BackAfterGivingUpCase& c, std::ostream* os) { *os << c.what; }

struct BackAfterGivingUpTest : DiscoveryTest,
                               ::testing::WithParamInterface<BackAfterGivingUpCase> {};

TEST_P(BackAfterGivingUpTest, IsConnectedAndLookedForAgain) {
  look_again = look_times(1s, 4s, 5s);
  const auto studio = resolved(STUDIO_FULL, {ip(10, 0, 0, 2)});
  std::vector<std::function<void()>> steps = {
      [&] { end_last(sessions, SessionEnd::PhoneSilent); },  // lost
      [&] { clock->advance(1s); },                           // look 1
      [&] { end_last(sessions, SessionEnd::Unanswered); },   // next at 3 s
      [&] { clock->advance(2s); },                           // look 2
      [&] { end_last(sessions, SessionEnd::Failed); },       // next at 5 s
      [&] { clock->advance(2s); },                           // given up
      [&] { clock->advance(1h); },                           // GetParam().between
      [] {},                                                 // resolved anew
      [&] { end_last(sessions, SessionEnd::SendFailed); },   // lost again
      [&] { clock->advance(1s); },                           // look 1
      [&] { end_last(sessions, SessionEnd::Unanswered); },   // next at 3 s
      [&] { clock->advance(2s); },                           // look 2
      [&] { end_last(sessions, SessionEnd::Unanswered); },   // next at 5 s
      [&] { clock->advance(2s); },                           // given up again
  };
  browser->events = {studio};
  browser->events.resize(steps.size() + 1, TICK);
  browser->events[7] = GetParam().between;
  browser->events[8] = studio;
  browser->before_event = [&](std::size_t i) {
    if (i > 0) steps.at(i - 1)();
  };
  run();
  ASSERT_EQ(sessions.size(), 6u);
  EXPECT_FALSE(sessions[3].again);
  EXPECT_TRUE(sessions[4].again);
  EXPECT_TRUE(sessions[5].again);
  EXPECT_EQ(since(started_at[3], {started_at[4], started_at[5]}),
            (std::vector<std::chrono::milliseconds>{1s, 3s}));
  const auto found = "found 'Studio iPhone' at 10.0.0.2:5004 - connecting...";
  EXPECT_THAT(logs, ElementsAre(found, LOST_LINE, given_up_line("5 seconds"), found, LOST_LINE,
                                given_up_line("5 seconds")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackAfterGivingUpTest,
    ::testing::Values(BackAfterGivingUpCase{"Withdrawn",
                                            {Kind::ServiceRemoved, STUDIO_FULL, {}, 0}},
                      BackAfterGivingUpCase{"StillListed", TICK}),
    [](const ::testing::TestParamInfo<BackAfterGivingUpCase>& info) {
      return std::string(info.param.what);
    });

// The service is resolved while a look is out, at a new address: the looks
// after it go there, with the give-up time counted from the resolution.
TEST_F(DiscoveryTest, ResolutionDuringALookGivesTheLooksTheirTimeAgain) {
  look_again = look_times(1s, 4s, 5s);
  std::vector<std::function<void()>> steps = {
      [&] { end_last(sessions, SessionEnd::PhoneSilent); },  // lost at 0 s
      [&] { clock->advance(1s); },                           // look 1
      [&] { clock->advance(3s); },                           // resolved at 4 s
      [&] { end_last(sessions, SessionEnd::Unanswered); },   // next at 6 s
      [&] { clock->advance(2s); },                           // look 2, at the new address
      [&] { end_last(sessions, SessionEnd::Unanswered); },   // next at 9 s
      [&] { clock->advance(3s); },                           // given up at 9 s
      [&] { clock->advance(1h); },
  };
  browser->events = {resolved(STUDIO_FULL, {ip(10, 0, 0, 2)})};
  browser->events.resize(steps.size() + 1, TICK);
  browser->events[3] = resolved(STUDIO_FULL, {ip(10, 0, 0, 9)}, 5010);
  browser->before_event = [&](std::size_t i) {
    if (i > 0) steps.at(i - 1)();
  };
  run();
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_TRUE(sessions[2].again);
  EXPECT_EQ(sessions[2].address, ip(10, 0, 0, 9));
  EXPECT_EQ(sessions[2].port, 5010);
  EXPECT_EQ(since(started_at[0], {started_at[2], logged_at.back()}),
            (std::vector<std::chrono::milliseconds>{6s, 9s}));
  EXPECT_THAT(logs, ElementsAre("found 'Studio iPhone' at 10.0.0.2:5004 - connecting...", LOST_LINE,
                                given_up_line("5 seconds")));
}

TEST_F(DiscoveryTest, TwoPhonesGetTwoSessions) {
  browser->events = {resolved("Studio iPhone._apple-midi._udp.local.", {ip(10, 0, 0, 2)}),
                     resolved("Stage iPhone._apple-midi._udp.local.", {ip(10, 0, 0, 3)}, 5006)};
  run();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].name, "Studio iPhone");
  EXPECT_EQ(sessions[1].name, "Stage iPhone");
  EXPECT_NE(sessions[0].active, sessions[1].active);
}

TEST_F(DiscoveryTest, ServiceWithNoUsableAddressIsIgnoredSilently) {
  browser->events = {
      resolved("Only v6._apple-midi._udp.local.", {IPV6_ADDRESS}),
      resolved("Loopback._apple-midi._udp.local.", {ip(127, 0, 0, 1)}),
      resolved("This computer._apple-midi._udp.local.", {IPV6_ADDRESS, ip(192, 168, 1, 10)}),
      resolved("Interface._apple-midi._udp.local.", {ip(172, 17, 0, 1)}),
      resolved("No address._apple-midi._udp.local.", {}),
      // Announced by this computer at an address it does not know as its own.
      resolved_local("Announced here._apple-midi._udp.local.", {ip(10, 0, 0, 7)}),
  };
  run();
  EXPECT_THAT(logs, IsEmpty());
  EXPECT_THAT(sessions, IsEmpty());
}

TEST_F(DiscoveryTest, LocalServicesAreConnectedWhenAllowed) {
  env["KVD_ALLOW_LOCAL"] = "";
  browser->events = {resolved("Loopback._apple-midi._udp.local.", {ip(127, 0, 0, 1)}),
                     resolved("This computer._apple-midi._udp.local.", {ip(192, 168, 1, 10)}),
                     resolved("Interface._apple-midi._udp.local.", {ip(172, 17, 0, 1)}),
                     resolved_local("Announced here._apple-midi._udp.local.", {ip(10, 0, 0, 7)})};
  run();
  ASSERT_EQ(sessions.size(), 4u);
  EXPECT_EQ(sessions[0].address, ip(127, 0, 0, 1));
  EXPECT_EQ(sessions[1].address, ip(192, 168, 1, 10));
  EXPECT_EQ(sessions[2].address, ip(172, 17, 0, 1));
  EXPECT_EQ(sessions[3].address, ip(10, 0, 0, 7));
  EXPECT_THAT(logs, Contains("found 'Announced here' at 10.0.0.7:5004 - connecting..."));
  EXPECT_EQ(resolutions, 0);
}

// The browser's word is about one resolution: the same name seen later from
// another computer is connected.
TEST_F(DiscoveryTest, LocalMarkIsTakenPerResolution) {
  browser->events = {resolved_local("Studio iPhone._apple-midi._udp.local.", {ip(10, 0, 0, 2)}),
                     resolved("Studio iPhone._apple-midi._udp.local.", {ip(10, 0, 0, 2)})};
  run();
  EXPECT_THAT(logs, ElementsAre("found 'Studio iPhone' at 10.0.0.2:5004 - connecting..."));
  EXPECT_EQ(sessions.size(), 1u);
}

TEST(ServiceInstanceName, RemovesEveryOccurrenceOfTheServiceType) {
  const std::pair<std::string, std::string> cases[] = {
      {"Studio iPhone._apple-midi._udp.local.", "Studio iPhone"},
      {"Studio iPhone", "Studio iPhone"},
      {"Studio iPhone._apple-midi._udp.local", "Studio iPhone._apple-midi._udp.local"},
      {"A._apple-midi._udp.local.B._apple-midi._udp.local.", "AB"},
      {"._apple-midi._udp.local.", ""},
      {"x._apple-midi._udp.local._apple-midi._udp.local..", "x_apple-midi._udp.local.."},
  };
  for (const auto& [full, name] : cases) EXPECT_EQ(service_instance_name(full), name) << full;
}

TEST(ChooseAddress, FirstIPv4ThatIsNotLocalInTheBrowsersOrder) {
  const std::vector<net::Ipv4Address> local{ip(127, 0, 0, 1), ip(192, 168, 1, 10)};
  struct Case {
    std::vector<MdnsAddress> addresses;
    std::optional<net::Ipv4Address> chosen;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{IPV6_ADDRESS}, std::nullopt},
      {{IPV6_ADDRESS, ip(10, 0, 0, 2)}, ip(10, 0, 0, 2)},
      {{ip(192, 168, 1, 10), ip(10, 0, 0, 2)}, ip(10, 0, 0, 2)},
      {{ip(10, 0, 0, 3), ip(10, 0, 0, 2)}, ip(10, 0, 0, 3)},
      {{ip(127, 0, 0, 1), ip(192, 168, 1, 10)}, std::nullopt},
      {{ip(127, 0, 0, 2)}, ip(127, 0, 0, 2)},  // only 127.0.0.1 itself is on the list
  };
  for (const auto& c : cases) EXPECT_EQ(choose_address(c.addresses, local), c.chosen);
  EXPECT_EQ(choose_address({ip(127, 0, 0, 1)}, {}), ip(127, 0, 0, 1));
}

struct LocalListCase {
  const char* what;
  std::map<std::string, std::string> env;
  std::vector<net::Ipv4Address> interfaces;
  std::vector<net::Ipv4Address> expected;
};

// The computer has a LAN address and a container engine; like Debian, it maps
// its host name to 127.0.1.1, and to the LAN address as well.
TEST(LocalAddressList, FollowsTheEnvironmentTheInterfacesAndTheName) {
  const auto loop = net::IPV4_LOOPBACK;
  const auto lan = ip(192, 168, 1, 10);
  const auto engine = ip(172, 17, 0, 1);
  const auto debian = ip(127, 0, 1, 1);
  const std::vector<net::Ipv4Address> interfaces{loop, lan, engine};
  const LocalListCase cases[] = {
      {"no variables: interfaces, then the host name", {}, interfaces, {loop, lan, engine, debian}},
      {"allow, empty", {{"KVD_ALLOW_LOCAL", ""}}, interfaces, {}},
      {"allow, any text",
       {{"KVD_ALLOW_LOCAL", "0"}, {"COMPUTERNAME", "studio-pc"}},
       interfaces,
       {}},
      {"allow, not UTF-8", {{"KVD_ALLOW_LOCAL", "\xff"}}, interfaces, {loop, lan, engine, debian}},
      {"computer name",
       {{"COMPUTERNAME", "OFFICE"}},
       interfaces,
       {loop, lan, engine, ip(10, 9, 0, 4)}},
      {"computer name not UTF-8",
       {{"COMPUTERNAME", "\xc3("}},
       interfaces,
       {loop, lan, engine, debian}},
      {"name that does not resolve",
       {{"COMPUTERNAME", "nowhere"}},
       interfaces,
       {loop, lan, engine}},
      {"no interfaces listed", {}, {}, {loop, debian, lan}},
      {"interfaces without loopback, one address on two of them",
       {{"COMPUTERNAME", "nowhere"}},
       {engine, lan, engine},
       {loop, engine, lan}},
  };
  for (const auto& c : cases) {
    LocalAddressSources sources;
    sources.environment = [&](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    sources.interface_addresses = [&] { return c.interfaces; };
    sources.host_name = [] { return std::optional<std::string>("studio-pc"); };
    sources.resolve = [&](const std::string& name) -> std::vector<net::Ipv4Address> {
      if (name == "studio-pc") return {debian, lan};
      if (name == "OFFICE") return {ip(10, 9, 0, 4)};
      return {};
    };
    EXPECT_EQ(local_address_list(sources), c.expected) << c.what;
    EXPECT_EQ(local_allowed(sources), c.expected.empty()) << c.what;
  }
}

TEST(LocalAddressList, SystemSourcesKeepOnlyIPv4) {
  const auto sources = system_address_sources();
  // The loopback interface is up wherever these tests run.
  EXPECT_THAT(sources.interface_addresses(), Contains(net::IPV4_LOOPBACK));
  // Literal addresses: the resolver answers without asking any server.
  EXPECT_THAT(sources.resolve("10.1.2.3"), ElementsAre(ip(10, 1, 2, 3)));
  EXPECT_THAT(sources.resolve("::1"), IsEmpty());
  EXPECT_TRUE(sources.host_name().has_value());
}

TEST(Utf8, ValidAndInvalidSequences) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("Studio iPhone"));
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));              // cut short
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
}

}  // namespace
}  // namespace kvd
