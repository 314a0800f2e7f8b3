#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/publication.hpp"
#include "fakes.hpp"

namespace kvd {
namespace {

using testing::BridgeFixture;
using ::testing::ElementsAre;
using testing::Emitted;
using testing::RecordingEmitter;

TEST(PublishEvent, MaqamUpdateLogsListThenStatus) {
  struct Case {
    PitchClassSet flats;
    const char* log;
    const char* status_flats;
  };
  for (const Case& c : {Case{PitchClassSet::of({1, 8}), "\"maqam update: quarter-flats [1, 8]\"",
                             "\"flats\":[1,8]"},
                        Case{{}, "\"maqam update: quarter-flats []\"", "\"flats\":[]"}}) {
    BridgeFixture fix;
    publish_event(*fix.bridge, MaqamUpdate{c.flats});
    const auto events = fix.emitter->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (Emitted{"log", c.log}));
    EXPECT_EQ(events[1].event, "status");
    EXPECT_NE(events[1].payload.find(c.status_flats), std::string::npos) << events[1].payload;
  }
}

TEST(PublishEvent, TransposeLineAlwaysCarriesItsSign) {
  struct Case {
    std::int8_t value;
    const char* log;
  };
  for (const Case& c : {Case{0, "\"transpose -> +0\""}, Case{-2, "\"transpose -> -2\""},
                        Case{7, "\"transpose -> +7\""}, Case{-24, "\"transpose -> -24\""}}) {
    BridgeFixture fix;
    publish_event(*fix.bridge, Transpose{c.value});
    const auto events = fix.emitter->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (Emitted{"log", c.log}));
    EXPECT_EQ(events[1].event, "status");
    EXPECT_EQ(status_snapshot(*fix.bridge).transpose, c.value);
  }
}

TEST(PublishEvent, NoteEmitsOnlyTheNoteArray) {
  BridgeFixture fix;
  publish_event(*fix.bridge, Note{61, 63, -50});
  publish_event(*fix.bridge, Note{60, 60, 0});
  publish_event(*fix.bridge, Note{255, 127, -2147483647 - 1});
  EXPECT_THAT(fix.emitter->events(),
              ElementsAre(Emitted{"note", "[61,63,-50]"}, Emitted{"note", "[60,60,0]"},
                          Emitted{"note", "[255,127,-2147483648]"}));
}

TEST(LogLine, TextIsSentAsAJsonString) {
  BridgeFixture fix;
  log_line(*fix.bridge, "found 'Ayşe \"iPhone\"' at 10.0.0.2:5004\n<b>");
  log_line(*fix.bridge, std::string("bad \xFF byte"));
  EXPECT_THAT(fix.emitter->payloads_of("log"),
              ElementsAre("\"found 'Ayşe \\\"iPhone\\\"' at 10.0.0.2:5004\\n<b>\"",
                          "\"bad \xEF\xBF\xBD byte\""));
}

TEST(Publication, FailedEmissionKeepsTheMirrorAndReachesNoCaller) {
  for (auto mode : {RecordingEmitter::Mode::Refuse, RecordingEmitter::Mode::Throw}) {
    BridgeFixture fix;
    fix.emitter->set_mode(mode);
    publish_event(*fix.bridge, MaqamUpdate{PitchClassSet::of({4, 11})});
    publish_event(*fix.bridge, Transpose{5});
    publish_event(*fix.bridge, Note{1, 2, 0});
    log_line(*fix.bridge, "x");

    fix.emitter->set_mode(RecordingEmitter::Mode::Deliver);
    const Status s = status_snapshot(*fix.bridge);
    EXPECT_TRUE(s.flats == PitchClassSet::of({4, 11}));
    EXPECT_EQ(s.transpose, 5);
    EXPECT_TRUE(fix.emitter->events().empty());
  }
}

TEST(Publication, NoWindowAttachedIsHarmless) {
  auto bridge = Bridge::create(nullptr);
  publish_event(*bridge, MaqamUpdate{PitchClassSet::of({4})});
  publish_status(*bridge);
  EXPECT_TRUE(status_snapshot(*bridge).flats == PitchClassSet::of({4}));
}

}  // namespace
}  // namespace kvd
