#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/phone_control.hpp"
#include "engine/ui_event_queue.hpp"
#include "fakes.hpp"

namespace kvd {
namespace {

using testing::EngineProbe;

using ::testing::ElementsAre;
using testing::Emitted;
using testing::EngineFixture;
using testing::RecordingEmitter;

// Queues an event the way translation and the phone intake do: under the
// control lock, with the control state the change left behind.
void publish_change(Engine& engine, const UiRecord& change, ControlView view) {
  EngineProbe::control(engine).with([&](ControlState& c) {
    c.flats = view.flats;
    c.transpose = view.transpose;
    EngineProbe::publish_event_locked(engine, change, c);
  });
}

TEST(PublishEvent, MaqamUpdateLogsListThenStatusThenTuning) {
  struct Case {
    PitchClassSet flats;
    const char* log;
    const char* status_flats;
    const char* cents;
  };
  for (const Case& c :
       {Case{PitchClassSet::of({1, 8}), "\"maqam update: quarter-flats [1, 8]\"", "\"flats\":[1,8]",
             "[0.0,-50.0,0.0,0.0,0.0,0.0,0.0,0.0,-50.0,0.0,0.0,0.0]"},
        Case{{},
             "\"maqam update: quarter-flats []\"",
             "\"flats\":[]",
             "[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]"}}) {
    EngineFixture fix;
    publish_change(*fix.engine, UiRecord::of(UiRecord::Kind::MaqamUpdate), {c.flats, 0});
    const auto events = fix.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], (Emitted{"log", c.log}));
    EXPECT_EQ(events[1].event, "status");
    EXPECT_NE(events[1].payload.find(c.status_flats), std::string::npos) << events[1].payload;
    EXPECT_EQ(events[2],
              (Emitted{"tuning", std::string(R"({"maqam":null,"cents":)") + c.cents + "}"}));
  }
}

TEST(PublishEvent, TransposeLineAlwaysCarriesItsSign) {
  struct Case {
    std::int8_t value;
    const char* log;
  };
  for (const Case& c : {Case{0, "\"transpose -> +0\""}, Case{-2, "\"transpose -> -2\""},
                        Case{7, "\"transpose -> +7\""}, Case{-24, "\"transpose -> -24\""}}) {
    EngineFixture fix;
    publish_change(*fix.engine, UiRecord::of(UiRecord::Kind::Transpose), {{}, c.value});
    const auto events = fix.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (Emitted{"log", c.log}));
    EXPECT_EQ(events[1].event, "status");
    EXPECT_EQ(nlohmann::json::parse(events[1].payload)["transpose"], c.value);
  }
}

TEST(PublishEvent, NoteEmitsOnlyTheNoteArray) {
  EngineFixture fix;
  publish_change(*fix.engine, UiRecord::note(61, 63, -50), {});
  publish_change(*fix.engine, UiRecord::note(60, 60, 0), {});
  publish_change(*fix.engine, UiRecord::note(0, 127, 0), {});
  EXPECT_THAT(fix.events(),
              ElementsAre(Emitted{"note", "[61,63,-50]"}, Emitted{"note", "[60,60,0]"},
                          Emitted{"note", "[0,127,0]"}));
}

// Each status shows the control state its own change left, in the order of
// the changes, however late the publisher drains them.
TEST(PublishEvent, QueuedStatusesShowTheStateOfTheirOwnChange) {
  EngineFixture fix;
  publish_change(*fix.engine, UiRecord::of(UiRecord::Kind::MaqamUpdate),
                 {PitchClassSet::of({4}), 0});
  publish_change(*fix.engine, UiRecord::of(UiRecord::Kind::MaqamUpdate),
                 {PitchClassSet::of({4, 9}), 0});
  fix.engine->log_line("keyboard connected: K");
  fix.engine->publish_status();
  const auto statuses = fix.payloads_of("status");
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(statuses[0])["flats"], nlohmann::json({4}));
  EXPECT_EQ(nlohmann::json::parse(statuses[1])["flats"], nlohmann::json({4, 9}));
  EXPECT_EQ(nlohmann::json::parse(statuses[2])["flats"], nlohmann::json({4, 9}));
}

TEST(LogLine, TextIsSentAsAJsonString) {
  EngineFixture fix;
  fix.engine->log_line("found 'Ayşe \"iPhone\"' at 10.0.0.2:5004\n<b>");
  fix.engine->log_line(std::string("bad \xFF byte"));
  EXPECT_THAT(fix.payloads_of("log"),
              ElementsAre("\"found 'Ayşe \\\"iPhone\\\"' at 10.0.0.2:5004\\n<b>\"",
                          "\"bad \xEF\xBF\xBD byte\""));
}

TEST(Publication, FailedEmissionLosesTheEventOnlyAndReachesNoCaller) {
  for (auto mode : {RecordingEmitter::Mode::Refuse, RecordingEmitter::Mode::Throw}) {
    EngineFixture fix;
    fix.engine->handle_phone_message(testing::Bytes{0xB0, 20, 8});
    fix.engine->log_line("x");
    fix.emitter->set_mode(mode);
    EXPECT_EQ(fix.engine->drain_ui_events(), 4u);  // the flag's line, status and tuning; "x"

    fix.emitter->set_mode(RecordingEmitter::Mode::Deliver);
    EXPECT_TRUE(fix.engine->get_status().flats == PitchClassSet::of({4}));
    EXPECT_TRUE(fix.events().empty());
  }
}

TEST(Publication, NoWindowAttachedIsHarmless) {
  auto engine = Engine::create(nullptr);
  engine->handle_phone_message(testing::Bytes{0xB0, 20, 8});
  engine->publish_status();
  EXPECT_EQ(engine->drain_ui_events(), 4u);
  EXPECT_TRUE(engine->get_status().flats == PitchClassSet::of({4}));
}

// The publisher thread delivers what is queued and ends when asked to.
TEST(Publication, PublisherThreadDrainsUntilStopped) {
  EngineFixture fix;
  std::jthread publisher([&](std::stop_token stop) { fix.engine->run_ui_publisher(stop); });
  fix.engine->log_line("one");
  fix.play({0x90, 60, 1});
  ASSERT_TRUE(testing::wait_until([&] { return fix.emitter->events().size() == 2; }));
  publisher.request_stop();
  publisher.join();
  EXPECT_THAT(fix.emitter->events(),
              ElementsAre(Emitted{"log", "\"one\""}, Emitted{"note", "[60,60,0]"}));
}

std::string describe(const UiRecord& r, const std::string& text) {
  switch (r.kind) {
    case UiRecord::Kind::Log:
      return "log " + text;
    case UiRecord::Kind::Note:
      return "note " + std::to_string(r.pressed);
    case UiRecord::Kind::Status:
      return "status " + std::to_string(r.view.transpose);
    default:
      return "other";
  }
}

// What is queued, taken out in order: the kind and, for a line, its text.
std::vector<std::string> drain(UiEventQueue& q) {
  std::vector<std::string> out;
  std::array<UiRecord, 2> records;  // small batches: the order must hold across them
  std::array<std::string, 2> texts;
  for (std::size_t n; (n = q.pop(records, texts)) > 0;) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(describe(records[i], texts[i]));
  }
  return out;
}

TEST(UiEventQueue, KeepsOrderAndTexts) {
  UiEventQueue q(8);
  std::string a = "first line", b = "second";
  q.push_log(a);
  q.push(UiRecord::note(60, 60, 0));
  q.push_status({{}, 3});
  q.push_log(b);
  EXPECT_THAT(drain(q), ElementsAre("log first line", "note 60", "status 3", "log second"));
  EXPECT_EQ(q.dropped(), 0u);
}

TEST(UiEventQueue, WhenFullTheOldestGivesWayAndTheNewestStatusIsNeverLost) {
  UiEventQueue q(3);
  std::string line = "old line";
  q.push_status({{}, 1});
  q.push_log(line);
  for (std::uint8_t k = 60; k < 64; ++k) q.push(UiRecord::note(k, k, 0));
  // The status and the line gave way to the notes; the status is owed and
  // comes after them, showing the newest control state.
  EXPECT_THAT(drain(q), ElementsAre("note 61", "note 62", "note 63", "status 1"));
  EXPECT_EQ(q.dropped(), 3u);
  EXPECT_THAT(drain(q), ::testing::IsEmpty());
}

TEST(UiEventQueue, AStatusForAnOutsideChangeShowsTheNewestControlState) {
  UiEventQueue q(8);
  q.push_status({{}, 5});
  q.push(UiRecord::note(1, 1, 0));
  q.push_status();
  EXPECT_THAT(drain(q), ElementsAre("status 5", "note 1", "status 5"));
}

TEST(UiEventQueue, ALineGivenUpLeavesItsBufferWithTheQueue) {
  UiEventQueue q(1);
  std::string first = "a line long enough to live on the heap, not in the string itself";
  q.push_log(first);
  EXPECT_TRUE(first.empty());
  q.push(UiRecord::note(9, 9, 0));  // the line gives way; nothing is freed on this thread
  std::string second = "next";
  q.push_log(second);  // takes the note's slot: `second` comes back with the old line's buffer
  EXPECT_GT(second.capacity(), std::string().capacity());
  EXPECT_THAT(drain(q), ElementsAre("log next"));
}

// What a drain takes out of tuning and book events: the kind, for a tuning
// its first offset and the maqam it names ("-" for the one before).
std::vector<std::string> drain_tunings(UiEventQueue& q) {
  std::vector<std::string> out;
  std::array<UiRecord, 2> records;
  std::array<std::string, 2> texts;
  for (std::size_t n; (n = q.pop(records, texts)) > 0;) {
    for (std::size_t i = 0; i < n; ++i) {
      const UiRecord& r = records[i];
      if (r.kind == UiRecord::Kind::Tuning) {
        out.push_back("tuning " + std::to_string(r.tuning[0]) + " " +
                      (r.names_maqam ? "'" + texts[i] + "'" : "-"));
      } else {
        out.push_back(describe(r, texts[i]));
      }
    }
  }
  return out;
}

TenthsRow c_at(std::int16_t tenths) {
  TenthsRow row{};
  row[0] = tenths;
  return row;
}

TEST(UiEventQueue, ATuningCarriesTheNameOfItsMaqamOrNone) {
  UiEventQueue q(8);
  std::string levant = "Levant";
  std::string none;
  q.push_tuning(c_at(-5));
  q.push_tuning(c_at(-300), levant);
  q.push_tuning(c_at(-310));
  q.push_tuning(c_at(0), none);
  EXPECT_THAT(drain_tunings(q),
              ElementsAre("tuning -5 -", "tuning -300 'Levant'", "tuning -310 -", "tuning 0 ''"));
}

// A tuning given up for room leaves its maqam's name to the next one taken,
// and the newest offsets are owed when none is left.
TEST(UiEventQueue, ATuningGivenUpLeavesItsNameAndItsOffsetsAreOwed) {
  UiEventQueue q(2);
  std::string levant = "Levant";
  q.push_tuning(c_at(-300), levant);
  q.push(UiRecord::note(60, 60, 0));
  q.push(UiRecord::note(61, 61, 0));  // the named tuning gives way
  q.push_tuning(c_at(-250));
  EXPECT_THAT(drain_tunings(q), ElementsAre("note 61", "tuning -250 'Levant'"));

  std::string hijaz = "hijaz";
  q.push_tuning(c_at(-40), hijaz);
  q.push_tuning(c_at(-45));
  for (std::uint8_t k = 60; k < 62; ++k) q.push(UiRecord::note(k, k, 0));
  // Both gave way: one tuning is owed, with the newest offsets and the name.
  EXPECT_THAT(drain_tunings(q), ElementsAre("note 60", "note 61", "tuning -45 'hijaz'"));
  EXPECT_THAT(drain_tunings(q), ::testing::IsEmpty());
}

TEST(UiEventQueue, ABookEventGivenUpIsOwedUnlessALaterOneIsTaken) {
  UiEventQueue q(2);
  q.push_maqams();
  q.push(UiRecord::note(60, 60, 0));
  q.push(UiRecord::note(61, 61, 0));
  EXPECT_THAT(drain_tunings(q), ElementsAre("note 60", "note 61", "other"));
  q.push_maqams();
  q.push(UiRecord::note(62, 62, 0));
  q.push_maqams();  // the first gives way, this one stands for it
  EXPECT_THAT(drain_tunings(q), ElementsAre("note 62", "other"));
}

// The publisher sleeps until it is woken or stopped.
TEST(UiEventQueue, AWakeOrAStopEndsThePublishersWait) {
  UiEventQueue q(8);
  std::stop_source stop;
  std::atomic<int> woken{0};
  std::jthread publisher([&] {
    q.wait(stop.get_token());  // nothing queued: sleeps
    ++woken;
    std::array<UiRecord, 4> r;
    std::array<std::string, 4> t;
    while (q.pop(r, t) == 0) {
    }
    q.wait(stop.get_token());  // sleeps again until stopped
    ++woken;
  });
  std::string line = "keyboard connected: K";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.push_log(line);
  q.wake();
  EXPECT_TRUE(testing::wait_until([&] { return woken == 1; }));
  stop.request_stop();
  EXPECT_TRUE(testing::wait_until([&] { return woken == 2; }));
}

}  // namespace
}  // namespace kvd
