/*
 * Compares the JSON text of a status record, taken from a fresh engine or filled by hand, with the
 * exact string expected, key order included. The last test writes through EngineProbe into two
 * separately held states, connections and control, and reads them back joined in one record by
 * get_status.
 */
#include <gtest/gtest.h>

#include "engine/status_json.hpp"
#include "fakes.hpp"

namespace kvd {
namespace {

using testing::EngineProbe;

TEST(StatusJson, NewBridgeSerialisesInitialValuesInOrder) {
  testing::EngineFixture fix;
  EXPECT_EQ(status_json(fix.engine->get_status()),
            R"({"keyboard":null,"keyboards_available":[],"output":null,"output_error":null,)"
            R"("iphone":null,"android_connected":false,"flats":[],"transpose":0})");
}

TEST(StatusJson, FilledRecordIsCompactAndOrdered) {
  Status s;
  s.keyboard = "Arturia KeyStep 37";
  s.keyboards_available = {"Arturia KeyStep 37", "nanoKEY2 \"studio\""};
  s.output = "Korvanda";
  s.output_error = "virtualMIDI driver not installed - retrying...";
  s.iphone = "Studio iPhone";
  s.android_connected = true;
  // Given as 9, 1, 4 but expected as [1,4,9]: the text follows pitch class order, not the order of
  // insertion.
  s.flats = PitchClassSet::of({9, 1, 4});
  s.transpose = -7;
  EXPECT_EQ(status_json(s),
            R"({"keyboard":"Arturia KeyStep 37",)"
            R"("keyboards_available":["Arturia KeyStep 37","nanoKEY2 \"studio\""],)"
            R"("output":"Korvanda",)"
            R"("output_error":"virtualMIDI driver not installed - retrying...",)"
            R"("iphone":"Studio iPhone","android_connected":true,"flats":[1,4,9],"transpose":-7})");
}

// A device name is outside text: a broken byte must not make the status unsendable.
TEST(StatusJson, InvalidUtf8InNamesIsReplacedNotFatal) {
  Status s;
  // The byte E9 opens a three-byte UTF-8 sequence, but a space follows, so that byte alone becomes
  // U+FFFD (EF BF BD) and the rest of the name survives.
  s.keyboard = std::string("Cl\xE9 MIDI");
  s.iphone = "Ayşe's iPhone";
  const std::string json = status_json(s);
  EXPECT_NE(json.find("\"keyboard\":\"Cl\xEF\xBF\xBD MIDI\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"iphone\":\"Ayşe's iPhone\""), std::string::npos) << json;
}

TEST(StatusJson, FlatsListTextForLogLines) {
  EXPECT_EQ(flats_list_text(PitchClassSet::of({8, 1})), "[1, 8]");
  EXPECT_EQ(flats_list_text(PitchClassSet::of({11})), "[11]");
  EXPECT_EQ(flats_list_text({}), "[]");
}

TEST(StatusSnapshot, IsACopyOfTheConnectionsAndTheControlStateAsPlayed) {
  testing::EngineFixture fix;
  EngineProbe::status(*fix.engine).with([](EngineProbe::ConnectionState& s) {
    s.shown.iphone = "A";
  });
  EngineProbe::control(*fix.engine).with([](ControlState& c) {
    c.flats = PitchClassSet::of({9, 1});
    c.transpose = -3;
  });
  // Taken before the second write, so it must keep "A" while a new get_status call reads "B".
  Status copy = fix.engine->get_status();
  EngineProbe::status(*fix.engine).with([](EngineProbe::ConnectionState& s) {
    s.shown.iphone = "B";
  });
  EXPECT_EQ(copy.iphone, "A");
  EXPECT_TRUE(copy.flats == PitchClassSet::of({1, 9}));
  EXPECT_EQ(copy.transpose, -3);
  EXPECT_EQ(fix.engine->get_status().iphone, "B");
}

}  // namespace
}  // namespace kvd
