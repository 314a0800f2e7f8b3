/*
 * Drives a LogEchoEmitter, which passes each event on to a next emitter and also writes the text
 * of "log" events as timed lines. Each test that needs one builds an Echo, whose recorder is that
 * next emitter and whose lines and clock are plain fields to read and set. Lines are held until
 * decide() is called, so a test that wants output at once has to decide first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "shell/log_echo.hpp"

namespace kvd {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records what reaches it and answers as told.
class RecordingEmitter final : public EventEmitter {
 public:
  bool emit(std::string_view event, std::string_view payload_json) override {
    // Both views are copied into a string here, as the text they point to need not outlive the
    // call.
    events.emplace_back(std::string(event) + " " + std::string(payload_json));
    return answer;
  }
  std::vector<std::string> events;
  bool answer = true;
};

// The callbacks capture this, so an Echo has to stay where it was built. emitter is declared last:
// the fields its callbacks use are then built before it and destroyed after it.
struct Echo {
  explicit Echo(std::size_t max_held = 200)
      : next(std::make_shared<RecordingEmitter>()),
        emitter(
            next, [this](std::string_view line) { lines.emplace_back(line); },
            [this] { return time; }, max_held) {}
  std::shared_ptr<RecordingEmitter> next;
  std::vector<std::string> lines;
  std::string time = "09:05:07";
  LogEchoEmitter emitter;
};

TEST(LogEcho, ALogLineIsWrittenWithItsTimeAndEveryEventIsForwarded) {
  struct Case {
    const char* event;
    const char* payload;
    const char* line;  // nullptr: nothing written
  };
  const Case cases[] = {
      {"log", R"("keyboard connected: Keystation 49")",
       "09:05:07 keyboard connected: Keystation 49"},
      {"log", R"("transpose -> +3")", "09:05:07 transpose -> +3"},
      {"log", R"("quote \" and \u00e9 and tab\t")", "09:05:07 quote \" and \xc3\xa9 and tab\t"},
      {"log", R"("")", "09:05:07 "},
      {"log", R"("found 'Ana\r\nPhone' at 10.0.0.7:5004")",
       "09:05:07 found 'Ana  Phone' at 10.0.0.7:5004"},
      {"log", "not json", "09:05:07 not json"},  // written as it came
      {"status", R"({"output":"Korvanda"})", nullptr},
      {"note", R"({"note":60})", nullptr},
  };
  for (const Case& c : cases) {
    // The next emitter's answer has to come back unchanged, whether or not a line was written.
    for (const bool answer : {true, false}) {
      Echo echo;
      echo.emitter.decide(true);
      echo.next->answer = answer;
      EXPECT_EQ(echo.emitter.emit(c.event, c.payload), answer) << c.payload;
      EXPECT_THAT(echo.next->events, ElementsAre(std::string(c.event) + " " + c.payload));
      if (c.line) {
        EXPECT_THAT(echo.lines, ElementsAre(c.line)) << c.payload;
      } else {
        EXPECT_THAT(echo.lines, IsEmpty()) << c.event;
      }
    }
  }
}

TEST(LogEcho, LinesBeforeTheDecisionAreHeldThenWrittenOrDropped) {
  for (const bool echo_on : {true, false}) {
    // With room for two, "three" pushes out "one". The "status" event takes no room, or "two"
    // would be lost as well.
    Echo echo(2);
    echo.emitter.emit("log", R"("one")");
    echo.time = "09:05:08";
    echo.emitter.emit("log", R"("two")");
    echo.emitter.emit("status", "{}");
    echo.emitter.emit("log", R"("three")");
    EXPECT_THAT(echo.lines, IsEmpty()) << "nothing is written before the decision";
    EXPECT_EQ(echo.next->events.size(), 4u) << "the page gets everything at once";

    echo.emitter.decide(echo_on);
    echo.time = "09:05:09";
    echo.emitter.emit("log", R"("four")");
    echo.emitter.decide(!echo_on);  // the first decision stands
    echo.emitter.emit("log", R"("five")");
    if (echo_on) {
      // The oldest held line gave way; each keeps the time it was emitted at.
      EXPECT_THAT(echo.lines,
                  ElementsAre("09:05:08 two", "09:05:08 three", "09:05:09 four", "09:05:09 five"));
    } else {
      EXPECT_THAT(echo.lines, IsEmpty());
    }
  }
}

TEST(LogEcho, TheLocalTimeOfDayIsHoursMinutesSeconds) {
  // The seconds may start with 6 because a leap second reads as 60.
  EXPECT_TRUE(std::regex_match(local_time_of_day(), std::regex(R"([0-2]\d:[0-5]\d:[0-6]\d)")))
      << local_time_of_day();
}

}  // namespace
}  // namespace kvd
