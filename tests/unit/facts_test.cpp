/*
 * Runs facts such as a lost port or a phone joining through an engine wired to fakes and checks
 * what reaches the window. Each table row pairs a list of calls with the expected log lines,
 * status count and connections. The calls run in order on the test's own thread; payloads_of()
 * then drains the UI queue into the recording emitter, and connections() reads the resulting
 * state. A separate test covers the scan request that a port coming up makes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "engine/window_commands.hpp"
#include "fakes.hpp"

namespace kvd {
namespace {

using ::testing::ElementsAreArray;
using testing::EngineFixture;

// A run of facts from the workers, and what the window is left with: the log
// lines in order, how many statuses were sent, and the connections shown.
struct FactsCase {
  // Also becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  // Run in list order against one engine, so a later fact meets the state left by the earlier
  // ones. Some hold expectations of their own on what the engine returns.
  std::vector<std::function<void(Engine&)>> facts;
  // Plain text, as it reads after the JSON quoting is taken off.
  std::vector<std::string> lines;
  // Only the number of status events is compared, not their payloads; the final state is left to
  // check.
  std::size_t statuses;
  // Called last, with a copy of the connections taken after the whole run.
  std::function<void(const Connections&)> check;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const FactsCase& c, std::ostream* os) { *os << c.name; }

class Facts : public ::testing::TestWithParam<FactsCase> {};

// One body serves the whole table. The fixture is built afresh in it, so no case sees another's
// engine or events.
TEST_P(Facts, LeaveTheLinesStatusesAndConnections) {
  const FactsCase& c = GetParam();
  EngineFixture fix;
  // No publisher thread runs here, so the events stay queued until payloads_of() drains them
  // below.
  for (const auto& fact : c.facts) fact(*fix.engine);
  std::vector<std::string> lines;
  // A log payload is a JSON string, quotes included. The parsed value converts to std::string as
  // it is pushed, and that conversion throws if the payload is any other JSON type.
  for (const auto& p : fix.payloads_of("log")) lines.push_back(nlohmann::json::parse(p));
  // Length and order both count: a case with an empty list demands that nothing was logged at all.
  EXPECT_THAT(lines, ElementsAreArray(c.lines));
  EXPECT_EQ(fix.payloads_of("status").size(), c.statuses);
  c.check(fix.connections());
}

// The lambda at the end takes each test's suffix from the case, giving names such as
// Engine/Facts.LeaveTheLinesStatusesAndConnections/port_failing_then_up.
INSTANTIATE_TEST_SUITE_P(
    Engine, Facts,
    ::testing::Values(
        FactsCase{
            "port_failing_then_up",
            {[](Engine& b) { b.port_failed("no MIDI system"); },
             [](Engine& b) { EXPECT_TRUE(b.port_up("Korvanda", 2, true)); }},
            {"virtual port error: no MIDI system - retrying...", "virtual port up - output ready"},
            2,
            [](const Connections& c) {
              // An empty optional never equals a string, so this also proves that an output is
              // set.
              EXPECT_EQ(c.output, "Korvanda");
              // The failure left an error behind; coming up has to clear it, or the window would
              // show a working port with an old error.
              EXPECT_EQ(c.output_error, std::nullopt);
            }},
        FactsCase{"port_lost_before_it_was_shown_stays_lost",
                  {[](Engine& b) { b.port_lost("JACK server stopped", 1); },
                   [](Engine& b) { EXPECT_FALSE(b.port_up("Korvanda", 1, false)); }},
                  {"virtual port lost: JACK server stopped"},
                  1,
                  [](const Connections& c) {
                    // The loss and the late port_up both carry the number 1, so the port_up is
                    // refused and adds neither a line nor a status. In the next case the number is
                    // 2 after a loss of 1, and it is accepted.
                    EXPECT_EQ(c.output, std::nullopt);
                    // The bare reason is kept here; the "virtual port lost: " prefix belongs to
                    // the log line only.
                    EXPECT_EQ(c.output_error, "JACK server stopped");
                  }},
        FactsCase{"a_later_attempt_comes_up_after_a_loss",
                  {[](Engine& b) { b.port_lost("gone", 1); },
                   [](Engine& b) { EXPECT_TRUE(b.port_up("Korvanda", 2, true)); }},
                  {"virtual port lost: gone", "virtual port up - output ready"},
                  2,
                  [](const Connections& c) { EXPECT_EQ(c.output, "Korvanda"); }},
        FactsCase{"the_first_android_datagram_only",
                  {[](Engine& b) { b.android_seen(); }, [](Engine& b) { b.android_seen(); }},
                  {"Android phone connected (Wi-Fi)"},
                  1,
                  [](const Connections& c) { EXPECT_TRUE(c.android_connected); }},
        FactsCase{
            "an_iphone_comes_and_goes",
            {[](Engine& b) { b.iphone_session("Studio iPhone", true); },
             [](Engine& b) { b.iphone_session("Studio iPhone", false); }},
            {"iPhone 'Studio iPhone' CONNECTED (wireless)", "iPhone 'Studio iPhone' disconnected"},
            2,
            [](const Connections& c) { EXPECT_EQ(c.iphone, std::nullopt); }},
        // Two phones in session: the card follows whichever is still there.
        FactsCase{
            "the_later_of_two_iphones_leaves",
            {[](Engine& b) { b.iphone_session("Studio iPhone", true); },
             [](Engine& b) { b.iphone_session("Stage iPhone", true); },
             [](Engine& b) { b.iphone_session("Stage iPhone", false); }},
            {"iPhone 'Studio iPhone' CONNECTED (wireless)",
             "iPhone 'Stage iPhone' CONNECTED (wireless)", "iPhone 'Stage iPhone' disconnected"},
            3,
            [](const Connections& c) { EXPECT_EQ(c.iphone, "Studio iPhone"); }},
        FactsCase{
            "the_earlier_of_two_iphones_leaves",
            {[](Engine& b) { b.iphone_session("Studio iPhone", true); },
             [](Engine& b) { b.iphone_session("Stage iPhone", true); },
             [](Engine& b) { b.iphone_session("Studio iPhone", false); }},
            {"iPhone 'Studio iPhone' CONNECTED (wireless)",
             "iPhone 'Stage iPhone' CONNECTED (wireless)", "iPhone 'Studio iPhone' disconnected"},
            3,
            [](const Connections& c) { EXPECT_EQ(c.iphone, "Stage iPhone"); }},
        FactsCase{
            "a_refused_second_iphone_leaves_the_first_shown",
            {[](Engine& b) { b.iphone_session("Studio iPhone", true); },
             [](Engine& b) { b.iphone_session("Stage iPhone", false); }},
            {"iPhone 'Studio iPhone' CONNECTED (wireless)", "iPhone 'Stage iPhone' disconnected"},
            2,
            [](const Connections& c) { EXPECT_EQ(c.iphone, "Studio iPhone"); }},
        FactsCase{"both_iphones_leave",
                  {[](Engine& b) { b.iphone_session("Studio iPhone", true); },
                   [](Engine& b) { b.iphone_session("Stage iPhone", true); },
                   [](Engine& b) { b.iphone_session("Studio iPhone", false); },
                   [](Engine& b) { b.iphone_session("Stage iPhone", false); }},
                  {"iPhone 'Studio iPhone' CONNECTED (wireless)",
                   "iPhone 'Stage iPhone' CONNECTED (wireless)",
                   "iPhone 'Studio iPhone' disconnected", "iPhone 'Stage iPhone' disconnected"},
                  4,
                  [](const Connections& c) { EXPECT_EQ(c.iphone, std::nullopt); }},
        FactsCase{"a_keyboard_for_the_current_choice_is_shown",
                  {[](Engine& b) {
                     // Listing and connecting together are expected to send a single status, and
                     // the listing logs nothing.
                     b.keyboards_listed({"Box One", "Yamaha P-125"});
                   },
                   [](Engine& b) {
                     // The pick is read at the moment of connecting, so it matches the current
                     // choice and the keyboard is accepted.
                     EXPECT_TRUE(b.keyboard_connected("Yamaha P-125", b.keyboard_pick().pick));
                   }},
                  {"keyboard connected: Yamaha P-125"},
                  1,
                  [](const Connections& c) {
                    EXPECT_EQ(c.keyboard, "Yamaha P-125");
                    EXPECT_THAT(c.keyboards_available,
                                ::testing::ElementsAre("Box One", "Yamaha P-125"));
                  }},
        FactsCase{"a_keyboard_opened_for_an_older_choice_is_refused",
                  {[](Engine& b) {
                    // Must be read before select_keyboard(): that call makes a new choice, and a
                    // pick read after it would be current and so not refused.
                    const std::uint64_t old_pick = b.keyboard_pick().pick;
                    b.select_keyboard("Box One");
                    // A refusal is silent: the case expects no log line, and one status for the
                    // whole fact.
                    EXPECT_FALSE(b.keyboard_connected("Yamaha P-125", old_pick));
                  }},
                  {},
                  1,
                  [](const Connections& c) { EXPECT_EQ(c.keyboard, std::nullopt); }},
        FactsCase{
            "ports_changed_under_the_keyboard_then_busy",
            {[](Engine& b) { b.keyboard_connected("Box One", 0); },
             [](Engine& b) { b.keyboard_ports_changed(); },
             [](Engine& b) { b.keyboard_busy("Box One"); },
             [](Engine& b) { b.keyboard_scan_failed("listing broke"); }},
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
  EngineFixture fix;
  // Taken as a baseline, so the test holds whatever number of requests the fixture's own setup has
  // made.
  const std::uint64_t before = fix.engine->keyboard_requests().count();
  fix.engine->port_failed("no MIDI system");
  // A failed port gives no reason to look again, so the count must not move yet.
  EXPECT_EQ(fix.engine->keyboard_requests().count(), before);
  // Asserted rather than expected, because the count below means nothing if the port was refused.
  ASSERT_TRUE(fix.engine->port_up("Korvanda", 2, true));
  EXPECT_EQ(fix.engine->keyboard_requests().count(), before + 1);
}

}  // namespace
}  // namespace kvd
