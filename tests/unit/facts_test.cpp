#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "engine/facts.hpp"
#include "engine/window_commands.hpp"
#include "fakes.hpp"

namespace kvd {
namespace {

using testing::BridgeFixture;
using ::testing::ElementsAreArray;

// A run of facts from the workers, and what the window is left with: the log
// lines in order, how many statuses were sent, and the connections shown.
struct FactsCase {
  const char* name;
  std::vector<std::function<void(Bridge&)>> facts;
  std::vector<std::string> lines;
  std::size_t statuses;
  std::function<void(const Connections&)> check;
};

void PrintTo(const FactsCase& c, std::ostream* os) { *os << c.name; }

class Facts : public ::testing::TestWithParam<FactsCase> {};

TEST_P(Facts, LeaveTheLinesStatusesAndConnections) {
  const FactsCase& c = GetParam();
  BridgeFixture fix;
  for (const auto& fact : c.facts) fact(*fix.bridge);
  std::vector<std::string> lines;
  for (const auto& p : fix.payloads_of("log")) lines.push_back(nlohmann::json::parse(p));
  EXPECT_THAT(lines, ElementsAreArray(c.lines));
  EXPECT_EQ(fix.payloads_of("status").size(), c.statuses);
  c.check(fix.connections());
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Facts,
    ::testing::Values(
        FactsCase{
            "port_failing_then_up",
            {[](Bridge& b) { port_failed(b, "no MIDI system"); },
             [](Bridge& b) { EXPECT_TRUE(port_up(b, "Korvanda", 2, true)); }},
            {"virtual port error: no MIDI system - retrying...", "virtual port up - output ready"},
            2,
            [](const Connections& c) {
              EXPECT_EQ(c.output, "Korvanda");
              EXPECT_EQ(c.output_error, std::nullopt);
            }},
        FactsCase{"port_lost_before_it_was_shown_stays_lost",
                  {[](Bridge& b) { port_lost(b, "JACK server stopped", 1); },
                   [](Bridge& b) { EXPECT_FALSE(port_up(b, "Korvanda", 1, false)); }},
                  {"virtual port lost: JACK server stopped"},
                  1,
                  [](const Connections& c) {
                    EXPECT_EQ(c.output, std::nullopt);
                    EXPECT_EQ(c.output_error, "JACK server stopped");
                  }},
        FactsCase{"a_later_attempt_comes_up_after_a_loss",
                  {[](Bridge& b) { port_lost(b, "gone", 1); },
                   [](Bridge& b) { EXPECT_TRUE(port_up(b, "Korvanda", 2, true)); }},
                  {"virtual port lost: gone", "virtual port up - output ready"},
                  2,
                  [](const Connections& c) { EXPECT_EQ(c.output, "Korvanda"); }},
        FactsCase{"the_first_android_datagram_only",
                  {[](Bridge& b) { android_seen(b); }, [](Bridge& b) { android_seen(b); }},
                  {"Android phone connected (Wi-Fi)"},
                  1,
                  [](const Connections& c) { EXPECT_TRUE(c.android_connected); }},
        FactsCase{
            "an_iphone_comes_and_goes",
            {[](Bridge& b) { iphone_session(b, "Studio iPhone", true); },
             [](Bridge& b) { iphone_session(b, "Studio iPhone", false); }},
            {"iPhone 'Studio iPhone' CONNECTED (wireless)", "iPhone 'Studio iPhone' disconnected"},
            2,
            [](const Connections& c) { EXPECT_EQ(c.iphone, std::nullopt); }},
        FactsCase{"a_keyboard_for_the_current_choice_is_shown",
                  {[](Bridge& b) {
                     keyboards_listed(b, {"Box One", "Yamaha P-125"});
                   },
                   [](Bridge& b) {
                     EXPECT_TRUE(keyboard_connected(b, "Yamaha P-125", keyboard_pick(b).pick));
                   }},
                  {"keyboard connected: Yamaha P-125"},
                  1,
                  [](const Connections& c) {
                    EXPECT_EQ(c.keyboard, "Yamaha P-125");
                    EXPECT_THAT(c.keyboards_available,
                                ::testing::ElementsAre("Box One", "Yamaha P-125"));
                  }},
        FactsCase{"a_keyboard_opened_for_an_older_choice_is_refused",
                  {[](Bridge& b) {
                    const std::uint64_t old_pick = keyboard_pick(b).pick;
                    select_keyboard(b, "Box One");
                    EXPECT_FALSE(keyboard_connected(b, "Yamaha P-125", old_pick));
                  }},
                  {},
                  1,
                  [](const Connections& c) { EXPECT_EQ(c.keyboard, std::nullopt); }},
        FactsCase{
            "ports_changed_under_the_keyboard_then_busy",
            {[](Bridge& b) { keyboard_connected(b, "Box One", 0); },
             [](Bridge& b) { keyboard_ports_changed(b); },
             [](Bridge& b) { keyboard_busy(b, "Box One"); },
             [](Bridge& b) { keyboard_scan_failed(b, "listing broke"); }},
            {"keyboard connected: Box One", "MIDI ports changed - reconnecting the keyboard...",
             "keyboard 'Box One' is held by another program (a DAW?) - waiting",
             "keyboard scan failed: listing broke"},
            1,
            [](const Connections& c) { EXPECT_EQ(c.keyboard, std::nullopt); }}),
    [](const auto& info) { return std::string(info.param.name); });

// On JACK the keyboards are listed through the port's own client: once the
// port is up the keyboard worker looks again at once instead of at its next
// scan two seconds later.
TEST(Facts, APortComingUpAsksForAKeyboardScan) {
  BridgeFixture fix;
  const std::uint64_t before = fix.bridge->keyboard_requests.count();
  port_failed(*fix.bridge, "no MIDI system");
  EXPECT_EQ(fix.bridge->keyboard_requests.count(), before);
  ASSERT_TRUE(port_up(*fix.bridge, "Korvanda", 2, true));
  EXPECT_EQ(fix.bridge->keyboard_requests.count(), before + 1);
}

}  // namespace
}  // namespace kvd
