// The maqam book through the engine: the player's own maqams saved, changed,
// deleted, imported from Scala and exported, the maqam in use and the keys
// it tunes in each output mode, and the events the window gets for each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/maqam_book.hpp"
#include "fakes.hpp"
#include "tuning/scala.hpp"

namespace kvd {
namespace {

using testing::Bytes;
using ::testing::ElementsAre;
using testing::Emitted;
using testing::EngineFixture;
using ::testing::IsEmpty;
using json = nlohmann::json;

// Egyptian rast with its quarter-tones apart (E -58, B -44), the E-flat and
// B-flat of its descent a little low, G a tenth of a cent off, F# flagged
// half-sharp, and D's flat row at -58.3 for a phone to flag.
json cairo() {
  // Each row has one offset in cents per pitch class, from C. A class listed in flats sounds at
  // its flat row, the others at natural. So E (4) gives -58 and E-flat (3) gives -9, while D (2)
  // stays at 0 until something flags it and brings in its -58.3.
  return {{"name", "Cairo rast"},
          {"flats", {4, 6, 11}},
          {"natural", {0, 0, 0, -9, 0, 0, 0, 12.3, 0, 0, -10, 0}},
          {"flat", {0, 0, -58.3, 0, -58, 0, 30, 0, 0, 0, 0, -44}}};
}

// The record comes in by value, so the caller's json is untouched and one cairo() can serve for
// several names.
json named(json record, const std::string& name) {
  record["name"] = name;
  return record;
}

// The values go in as doubles on purpose: nlohmann writes the double 0 as 0.0 but an integer 0 as
// 0, and the tests compare the event payloads as text.
std::string cents_text(const std::vector<double>& cents) {
  json list = json::array();
  for (const double c : cents) list.push_back(c);
  return list.dump();
}

// Turkish rast in Holdrian commas (53 to the octave), as cents from C.
std::string turkish_rast_scl() {
  // After the description and the note count come degrees 1 to 12. Degree 0 is left out, as the
  // format takes it for 0 cents. A value with a point is in cents and 2/1 is a ratio, here the
  // octave that closes the scale.
  return "! rast53.scl\n!\nTurkish rast, 53 commas\n 12\n!\n"
         " 90.566\n 203.774\n 294.340\n 384.906\n 498.113\n 588.679\n 701.887\n"
         " 792.453\n 905.660\n 996.226\n 1086.792\n 2/1\n";
}

// An engine whose maqam observer writes down each call. The observer captures this, so a fixture
// has to stay where it was built: a copy would leave the calls going to the first object's list.
struct BookFixture : EngineFixture {
  BookFixture() {
    engine->on_maqams_changed([this](const OwnMaqams& own) { kept.push_back(own); });
  }
  // Sent messages pile up from the moment the engine starts, and the tests compare whole lists or
  // the first entry. Call this after the setup and before the key under test. The list is guarded
  // by the port's mutex, hence the lock.
  void clear_port() {
    std::lock_guard lock(port->mutex);
    port->sent.clear();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const ListedMaqam& m : engine->get_maqams()) out.push_back(m.maqam.name);
    return out;
  }
  // The player's own maqams without the six built-ins, in the order of the book, so a test can
  // check that places are kept.
  std::vector<std::string> own_names() {
    std::vector<std::string> out;
    for (const ListedMaqam& m : engine->get_maqams()) {
      if (!m.builtin) out.push_back(m.maqam.name);
    }
    return out;
  }
  std::vector<OwnMaqams> kept;  // what the observer was handed, in order
};

// --- The keys an own maqam tunes, in each mode ------------------------------

struct KeyCase {
  // Also the suffix of the generated test's name, so it must be unique and made of letters, digits
  // and underscores.
  const char* name;
  const char* mode;
  std::uint8_t key;
  bool phone_flags_d = false;  // a phone burst flags D alone first
  // The whole list the port must hold after the key, in order: the bend or the tuning entry comes
  // before the note-on, or the note would start at the wrong pitch.
  std::vector<Bytes> sent;
  // The payload of the note event, whose last number is the offset in whole cents: 12.3 shows as
  // 12 and -58.3 as -58, though the MIDI bytes carry the tenth.
  const char* note;
};

// Lets GoogleTest show a failing case by its name instead of dumping the struct's bytes. It is
// found by argument-dependent lookup, so it must stay in the namespace of KeyCase.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class OwnMaqamKeys : public ::testing::TestWithParam<KeyCase> {};

// Offsets in tenths: -58.0 -> single 0x39 0x2D, member bend 0x1D 0x3F, MTS
// entry 63 + 6881/16384 semitones (and so on), reckoned by hand from the
// formulas: bend 8192 + round(8191 * tenths / (range * 1000)); MTS
// round((note * 1000 + tenths) * 16384 / 1000).
TEST_P(OwnMaqamKeys, EachKeySoundsAtItsRowsOffset) {
  const KeyCase& c = GetParam();
  BookFixture fix;
  // The order matters: a maqam has to be in the book before set_maqam can find it, and the phone's
  // flags must come after set_maqam, which puts the maqam's own flags in place.
  ASSERT_TRUE(fix.engine->set_output_mode(c.mode));
  ASSERT_TRUE(fix.engine->save_maqam(cairo()));
  ASSERT_TRUE(fix.engine->set_maqam("Cairo rast"));
  // In the phone messages here the value is twice the pitch class: 4 is D (2), 8 is E (4), 22 is B
  // (11). This first message replaces the flags the maqam set, so D moves to its flat row at -58.3
  // and E falls back to its natural row at 0.
  if (c.phone_flags_d) fix.engine->handle_phone_message(Bytes{0xB0, 20, 4});
  fix.clear_port();
  fix.clear_events();
  fix.play({0x90, c.key, 100});
  EXPECT_EQ(fix.port->messages(), c.sent);
  EXPECT_THAT(fix.payloads_of("note"), ElementsAre(c.note));
}

// A MIDI Tuning Standard single-note change for one key. The pitch is a semitone number plus a
// 14-bit fraction of a semitone, high seven bits first. For E at -58.0 the fraction is 6881 = 53 *
// 128 + 97, so the call is entry(64, 63, 53, 97).
Bytes entry(std::uint8_t note, std::uint8_t semitone, std::uint8_t msb, std::uint8_t lsb) {
  return {0xF0, 0x7F, 0x7F, 0x08, 0x02, 0x00, 0x01, note, semitone, msb, lsb, 0xF7};
}

// A pitch bend carries its low seven bits first. B at -44.0 over a range of 2 semitones gives 8192
// - 1802 = 6390 = 49 * 128 + 118, sent as 118, 49. Over the 48 semitones of mpe it is 8192 - 75 =
// 8117, sent as 53, 63 on the member channel that also carries the note. An unmoved key still gets
// a centred bend in single mode, but in mts it gets no entry, since nothing has retuned it.
INSTANTIATE_TEST_SUITE_P(
    EveryMode, OwnMaqamKeys,
    ::testing::Values(
        KeyCase{"single_e_flat_row",
                "single",
                64,
                false,
                {{0xE0, 57, 45}, {0x90, 64, 100}},
                "[64,64,-58]"},
        KeyCase{"single_b_flat_row_apart",
                "single",
                71,
                false,
                {{0xE0, 118, 49}, {0x90, 71, 100}},
                "[71,71,-44]"},
        KeyCase{"single_half_sharp",
                "single",
                66,
                false,
                {{0xE0, 77, 73}, {0x90, 66, 100}},
                "[66,66,30]"},
        KeyCase{"single_natural_row_low",
                "single",
                63,
                false,
                {{0xE0, 15, 61}, {0x90, 63, 100}},
                "[63,63,-9]"},
        KeyCase{"single_tenth_of_a_cent",
                "single",
                67,
                false,
                {{0xE0, 120, 67}, {0x90, 67, 100}},
                "[67,67,12]"},
        KeyCase{
            "single_unmoved", "single", 60, false, {{0xE0, 0, 64}, {0x90, 60, 100}}, "[60,60,0]"},
        KeyCase{"single_phone_flag_the_maqam_lacks",
                "single",
                62,
                true,
                {{0xE0, 44, 45}, {0x90, 62, 100}},
                "[62,62,-58]"},
        KeyCase{"single_flag_the_phone_cleared",
                "single",
                64,
                true,
                {{0xE0, 0, 64}, {0x90, 64, 100}},
                "[64,64,0]"},
        KeyCase{
            "mpe_e_flat_row", "mpe", 64, false, {{0xE1, 29, 63}, {0x91, 64, 100}}, "[64,64,-58]"},
        KeyCase{"mpe_b_flat_row_apart",
                "mpe",
                71,
                false,
                {{0xE1, 53, 63}, {0x91, 71, 100}},
                "[71,71,-44]"},
        KeyCase{
            "mpe_half_sharp", "mpe", 66, false, {{0xE1, 51, 64}, {0x91, 66, 100}}, "[66,66,30]"},
        KeyCase{"mpe_tenth_of_a_cent",
                "mpe",
                67,
                false,
                {{0xE1, 21, 64}, {0x91, 67, 100}},
                "[67,67,12]"},
        KeyCase{"mpe_phone_flag_the_maqam_lacks",
                "mpe",
                62,
                true,
                {{0xE1, 29, 63}, {0x91, 62, 100}},
                "[62,62,-58]"},
        KeyCase{"mts_e_flat_row",
                "mts",
                64,
                false,
                {entry(64, 63, 53, 97), {0x90, 64, 100}},
                "[64,64,-58]"},
        KeyCase{"mts_b_flat_row_apart",
                "mts",
                71,
                false,
                {entry(71, 70, 71, 87), {0x90, 71, 100}},
                "[71,71,-44]"},
        KeyCase{"mts_half_sharp",
                "mts",
                66,
                false,
                {entry(66, 66, 38, 51), {0x90, 66, 100}},
                "[66,66,30]"},
        KeyCase{"mts_natural_row_low",
                "mts",
                63,
                false,
                {entry(63, 62, 116, 61), {0x90, 63, 100}},
                "[63,63,-9]"},
        KeyCase{"mts_tenth_of_a_cent",
                "mts",
                67,
                false,
                {entry(67, 67, 15, 95), {0x90, 67, 100}},
                "[67,67,12]"},
        KeyCase{"mts_unmoved", "mts", 60, false, {{0x90, 60, 100}}, "[60,60,0]"},
        KeyCase{"mts_phone_flag_the_maqam_lacks",
                "mts",
                62,
                true,
                {entry(62, 61, 53, 48), {0x90, 62, 100}},
                "[62,62,-58]"}),
    [](const auto& info) { return std::string(info.param.name); });

// Offsets in tenths of a cent, against values reckoned by hand; whole cents
// give what they always gave.
TEST(TenthsOfACent, BendAndTuningEntryCarryThem) {
  struct Bend {
    std::int64_t tenths;
    int range;
    std::uint16_t value;
  };
  // The factor is 8191 so that a full bend up ends at 16383, the top of 14 bits. -0.3 cents over 2
  // semitones is -12.29 steps, so 8180. 100 cents is exactly 4095.5 steps and the half rounds away
  // from zero, to 12288. Over 48 semitones the same -0.3 cents moves the bend by a single step.
  for (const Bend& b :
       {Bend{-580, 2, 5817}, Bend{-583, 2, 5804}, Bend{-3, 2, 8180}, Bend{5, 2, 8212},
        Bend{-500, 2, 6144}, Bend{1000, 2, 12288}, Bend{-580, 48, 8093}, Bend{300, 48, 8243},
        Bend{-500, 48, 8107}, Bend{-1000, 48, 8021}, Bend{-3, 48, 8191}}) {
    EXPECT_EQ(bend_value_tenths(b.tenths, b.range), b.value) << b.tenths << " at " << b.range;
  }
  // Runs over the whole range of 2 semitones, both ends included (1 and 16383), so the two
  // functions cannot drift apart for a whole cent.
  for (int cents = -200; cents <= 200; ++cents) {
    EXPECT_EQ(bend_value_tenths(cents * 10, 2), bend_value(cents, 2)) << cents;
  }
  struct Entry {
    int note;
    std::int64_t tenths;
    std::uint32_t tuning;
  };
  // The last two entries are the limits: note 0 lowered by 0.3 cents stays at 0 instead of going
  // negative, and note 127 raised by half a cent stays at 127 * 16384 = 2080768. In between, 62 at
  // -58.3 is 61417 * 16.384, rounded to 1006256.
  for (const Entry& e :
       {Entry{64, -580, 1039073}, Entry{62, -583, 1006256}, Entry{67, 123, 1099743},
        Entry{60, -3, 982991}, Entry{64, -500, 1040384}, Entry{0, -3, 0}, Entry{127, 5, 2080768}}) {
    EXPECT_EQ(mts_tuning_tenths(e.note, e.tenths), e.tuning) << e.note << " " << e.tenths;
  }
  EXPECT_EQ(mts_tuning_tenths(64, -500), mts_tuning(64, -50));
}

// With no maqam of the player's own in use the keys sound as they always
// did, also after one was: the depth, flagged keys only.
TEST(OwnMaqamKeys, ABuiltInAfterAnOwnMaqamSoundsAsBefore) {
  // Two engines are driven alike, one that never had an own maqam and one that had Cairo rast in
  // use. Once both are on rast, what they send must be equal byte for byte.
  for (const char* mode : {"single", "mpe", "mts"}) {
    EngineFixture plain;
    BookFixture fix;
    // The cast is needed because a braced list in a range-for must have elements of one type, and
    // the two pointers differ.
    for (EngineFixture* f : {&plain, static_cast<EngineFixture*>(&fix)}) {
      ASSERT_TRUE(f->engine->set_output_mode(mode));
    }
    ASSERT_TRUE(fix.engine->save_maqam(cairo()));
    ASSERT_TRUE(fix.engine->set_maqam("Cairo rast"));
    for (EngineFixture* f : {&plain, static_cast<EngineFixture*>(&fix)}) {
      // G is the one key sounded while the own maqam is in use, so in mts it is the one key whose
      // tuning has been changed at the receiver. Playing it in both engines also keeps their mpe
      // channel choice in step.
      f->play({0x90, 67, 1});  // the same member channel used in both
      f->play({0x80, 67, 0});
      ASSERT_TRUE(f->engine->set_maqam("rast"));
      std::lock_guard lock(f->port->mutex);
      f->port->sent.clear();
    }
    // Covers keys rast flags (64, 71) and keys that only Cairo rast moves (63, 66). G is left out,
    // because in mts the second engine owes it an entry that the plain one does not send.
    for (std::uint8_t key : {60, 62, 63, 64, 66, 71}) {
      for (EngineFixture* f : {&plain, static_cast<EngineFixture*>(&fix)}) {
        f->play({0x90, key, 90});
        f->play({0x80, key, 0});
      }
    }
    EXPECT_EQ(fix.port->messages(), plain.port->messages()) << mode;
    if (std::string(mode) == "mts") {
      // The G the own maqam tuned goes back to equal temperament.
      fix.clear_port();
      // The entry 67, 0, 0 is G at exactly 67 semitones. It is sent when the key is next played,
      // ahead of the note-on.
      fix.play({0x90, 67, 90});
      EXPECT_THAT(fix.port->messages(),
                  ElementsAre(Bytes{0xF0, 0x7F, 0x7F, 0x08, 0x02, 0x00, 0x01, 67, 67, 0, 0, 0xF7},
                              Bytes{0x90, 67, 90}));
    }
  }
}

// --- The book's commands and their events -----------------------------------

TEST(OwnMaqams, ASaveListsTheMaqamAfterTheBuiltInsAndTellsTheWindowAndTheFile) {
  BookFixture fix;
  EXPECT_THAT(fix.names(), ElementsAre("rast", "bayat", "saba", "hijaz", "kurd", "nahawand"));
  ASSERT_TRUE(fix.engine->save_maqam(cairo()));
  ASSERT_TRUE(fix.engine->save_maqam(named(cairo(), "Levant")));
  EXPECT_THAT(fix.names(), ElementsAre("rast", "bayat", "saba", "hijaz", "kurd", "nahawand",
                                       "Cairo rast", "Levant"));
  // Indexes 0 to 5 are the built-ins, so the first own maqam is at 6; other tests below count on
  // this too.
  const auto list = fix.engine->get_maqams();
  EXPECT_FALSE(list[6].builtin);
  EXPECT_EQ(list[6].maqam, maqam_from_json(cairo()).value());
  EXPECT_TRUE(list[0].builtin);
  EXPECT_EQ(list[0].maqam.flats, PitchClassSet::of({4, 11}));

  // Both maqams events are expected with the list as it is now, though the first save came before
  // Levant existed: the payload shows the book when the events are collected. The observer
  // differs, as it gets a snapshot per save, of one maqam and then of two.
  const std::string listed = maqams_json(list);
  EXPECT_THAT(fix.events(),
              ElementsAre(Emitted{"log", R"("maqam saved: Cairo rast")"}, Emitted{"maqams", listed},
                          Emitted{"log", R"("maqam saved: Levant")"}, Emitted{"maqams", listed}));
  ASSERT_EQ(fix.kept.size(), 2u);
  EXPECT_EQ(fix.kept[0].size(), 1u);
  EXPECT_EQ(fix.kept[1].size(), 2u);
  EXPECT_EQ(fix.kept[1][1].name, "Levant");
  // Saving a maqam changes nothing of how the keys sound until it is in use.
  EXPECT_EQ(fix.engine->get_tuning(), TuningNow{});
}

TEST(OwnMaqams, SavingAnExistingNameChangesItInItsPlace) {
  BookFixture fix;
  ASSERT_TRUE(fix.engine->save_maqam(cairo()));
  ASSERT_TRUE(fix.engine->save_maqam(named(cairo(), "Levant")));
  json changed = cairo();
  changed["flat"][4] = -60;
  changed["flats"] = {4};
  // The name is the key of the book: the same name replaces the record where it stands, so Cairo
  // rast stays ahead of Levant, and the observer is still told.
  ASSERT_TRUE(fix.engine->save_maqam(changed));
  EXPECT_THAT(fix.own_names(), ElementsAre("Cairo rast", "Levant"));
  EXPECT_EQ(fix.engine->get_maqams()[6].maqam, maqam_from_json(changed).value());
  ASSERT_EQ(fix.kept.size(), 3u);
  EXPECT_EQ(fix.kept.back()[0], maqam_from_json(changed).value());
}

TEST(OwnMaqams, ARefusedSaveChangesNothingAndLogsWhy) {
  // Builds a record that is right except for one field, so the logged reason can come from that
  // field alone.
  const auto with = [](const char* key, json value) {
    json r = cairo();
    r[key] = std::move(value);
    return r;
  };
  json eleven = cairo();
  // Leaves eleven numbers, each within range, so the count is what gets the record refused.
  eleven["natural"].erase(0);
  json beyond = cairo();
  // A tenth of a cent past the limit of -100, the smallest step the offsets have.
  beyond["flat"][4] = -100.1;
  json word = cairo();
  // The text "-9" is not read as the number -9: a string in a row refuses the whole record.
  word["natural"][2] = "-9";
  struct Case {
    const char* what;
    json record;
    const char* line;
  };
  const Case cases[] = {
      {"empty name", named(cairo(), ""),
       "maqam not saved: the name is not 1 to 40 characters long"},
      {"41 characters", named(cairo(), std::string(41, 'a')),
       "maqam not saved: the name is not 1 to 40 characters long"},
      {"a control character", named(cairo(), "two\nlines"),
       "maqam not saved: the name is not text without control characters"},
      {"a built-in's name", named(cairo(), "rast"),
       "maqam not saved: rast is the name of a built-in maqam"},
      {"eleven offsets", eleven, "maqam not saved: natural is not 12 numbers from -100 to 100"},
      {"beyond 100 cents", beyond, "maqam not saved: flat is not 12 numbers from -100 to 100"},
      {"a word for a number", word, "maqam not saved: natural is not 12 numbers from -100 to 100"},
      {"flats past B", with("flats", {4, 12}),
       "maqam not saved: flats is not a list of pitch classes 0 to 11"},
      {"a negative flat", with("flats", {-1}),
       "maqam not saved: flats is not a list of pitch classes 0 to 11"},
  };
  for (const Case& c : cases) {
    BookFixture fix;
    // One maqam is in the book beforehand, so a refusal that emptied or reordered the list would
    // show. Its save is also the single call the observer may have had by the end.
    ASSERT_TRUE(fix.engine->save_maqam(named(cairo(), "Mine")));
    fix.clear_events();
    const auto before = fix.engine->get_maqams();
    EXPECT_FALSE(fix.engine->save_maqam(c.record)) << c.what;
    EXPECT_EQ(fix.engine->get_maqams(), before) << c.what;
    // A log payload is a JSON string, so dumping the line through json adds the quotes and the
    // same escapes.
    EXPECT_THAT(fix.events(), ElementsAre(Emitted{"log", json(c.line).dump()})) << c.what;
    EXPECT_EQ(fix.kept.size(), 1u) << c.what;
  }
}

TEST(OwnMaqams, TheSixtyFifthIsRefusedButAChangeOfOneOfTheSixtyFourIsNot) {
  BookFixture fix;
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(fix.engine->save_maqam(named(cairo(), "m" + std::to_string(i))));
  }
  fix.clear_events();
  EXPECT_FALSE(fix.engine->save_maqam(named(cairo(), "m64")));
  EXPECT_THAT(fix.payloads_of("log"),
              ElementsAre(R"("maqam not saved: there are 64 maqams of your own already")"));
  EXPECT_EQ(fix.own_names().size(), 64u);
  // The limit counts new names. m63 is already in the book, so saving it replaces a record and the
  // count stays at 64.
  EXPECT_TRUE(fix.engine->save_maqam(named(cairo(), "m63")));
  fix.clear_events();
  // An import adds to the same book and meets the same limit, with its own opening words in the
  // log.
  EXPECT_FALSE(fix.engine->import_scala("m64", turkish_rast_scl(), std::nullopt));
  EXPECT_THAT(fix.payloads_of("log"),
              ElementsAre(R"("Scala import refused: there are 64 maqams of your own already")"));
  EXPECT_EQ(fix.own_names().size(), 64u);
}

TEST(OwnMaqams, SetMaqamPutsAnOwnMaqamInUseWithItsFlags) {
  BookFixture fix;
  ASSERT_TRUE(fix.engine->save_maqam(cairo()));
  fix.clear_events();
  ASSERT_TRUE(fix.engine->set_maqam("Cairo rast"));
  EXPECT_EQ(fix.engine->get_status().flats, PitchClassSet::of({4, 6, 11}));
  // Flagged E, F# and B come from the flat row (-58, 30, -44), the other nine from the natural
  // row. The -58.3 of D is absent because D is not flagged.
  const std::vector<double> cents = {0, 0, 0, -9, -58, 0, 30, 12.3, 0, 0, -10, -44};
  const std::string tuning = R"({"maqam":"Cairo rast","cents":)" + cents_text(cents) + "}";
  const auto events = fix.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (Emitted{"log", "\"maqam -> Cairo rast (quarter-flats [4, 6, 11])\""}));
  EXPECT_EQ(events[1].event, "status");
  // Only the flats are compared here, so the test does not depend on the status event's other
  // fields.
  EXPECT_EQ(json::parse(events[1].payload)["flats"], json({4, 6, 11}));
  EXPECT_EQ(events[2], (Emitted{"tuning", tuning}));
  EXPECT_EQ(tuning_json(fix.engine->get_tuning()), tuning);
  EXPECT_FALSE(fix.engine->set_maqam("cairo rast"));  // names are matched exactly
}

// A phone's burst retunes the flagged pitch classes; the tuning it queues
// names the maqam in use, as the one before it did.
TEST(OwnMaqams, APhoneBurstQueuesTheTuningOfTheMaqamInUse) {
  BookFixture fix;
  ASSERT_TRUE(fix.engine->save_maqam(cairo()));
  ASSERT_TRUE(fix.engine->set_maqam("Cairo rast"));
  fix.clear_events();
  fix.engine->handle_phone_message(Bytes{0xB0, 20, 4});   // D
  fix.engine->handle_phone_message(Bytes{0xB0, 20, 22});  // and B
  // After the first message D alone is flagged, so E, F# and B return to their natural 0. The
  // second message adds B to D and does not replace it. Each queued tuning keeps the cents of its
  // own moment, so the two payloads differ.
  const std::vector<double> d = {0, 0, -58.3, -9, 0, 0, 0, 12.3, 0, 0, -10, 0};
  const std::vector<double> d_and_b = {0, 0, -58.3, -9, 0, 0, 0, 12.3, 0, 0, -10, -44};
  EXPECT_THAT(fix.payloads_of("tuning"),
              ElementsAre(R"({"maqam":"Cairo rast","cents":)" + cents_text(d) + "}",
                          R"({"maqam":"Cairo rast","cents":)" + cents_text(d_and_b) + "}"));
  // TuningNow holds whole tenths of a cent, so -58.3 is -583 here, where the event's JSON has
  // -58.3.
  EXPECT_EQ(fix.engine->get_tuning(),
            (TuningNow{"Cairo rast", {0, 0, -583, -90, 0, 0, 0, 123, 0, 0, -100, -440}}));
}

TEST(OwnMaqams, ASaveOfTheMaqamInUseRetunesTheKeysPlayedAfterIt) {
  for (const char* mode : {"single", "mpe", "mts"}) {
    BookFixture fix;
    ASSERT_TRUE(fix.engine->set_output_mode(mode));
    ASSERT_TRUE(fix.engine->save_maqam(cairo()));
    ASSERT_TRUE(fix.engine->set_maqam("Cairo rast"));
    // This E stays held, so in mpe it keeps its member channel and the next note has to take
    // another one.
    fix.play({0x90, 64, 100});  // E at -58, held
    fix.clear_events();
    json changed = cairo();
    changed["flat"][4] = -30;
    // A save changes the rows at once, but the flags of the record take effect when the maqam is
    // chosen again. E therefore stays flagged and goes to the new -30, and no status event is
    // queued.
    changed["flats"] = json::array();  // the flags in use stay as they are
    ASSERT_TRUE(fix.engine->save_maqam(changed));
    const std::vector<double> cents = {0, 0, 0, -9, -30, 0, 30, 12.3, 0, 0, -10, -44};
    EXPECT_THAT(fix.events(), ElementsAre(Emitted{"log", R"("maqam saved: Cairo rast")"},
                                          Emitted{"maqams", maqams_json(fix.engine->get_maqams())},
                                          Emitted{"tuning", R"({"maqam":"Cairo rast","cents":)" +
                                                                cents_text(cents) + "}"}))
        << mode;
    EXPECT_EQ(fix.engine->get_status().flats, PitchClassSet::of({4, 6, 11})) << mode;
    fix.clear_port();
    fix.play({0x90, 76, 100});  // E an octave up: -30 now
    // 8192 - 1229 = 6963 = 54 * 128 + 51, so the bytes are 51, 54.
    const Bytes single_bend{0xE0, static_cast<std::uint8_t>(bend_value(-30, 2) & 0x7F),
                            static_cast<std::uint8_t>(bend_value(-30, 2) >> 7)};
    const auto sent = fix.port->messages();
    ASSERT_FALSE(sent.empty()) << mode;
    if (std::string(mode) == "single") {
      EXPECT_EQ(sent[0], single_bend);
    }
    if (std::string(mode) == "mts") {
      const std::uint32_t t = mts_tuning(76, -30);
      // The pitch is 75.7 semitones: 75 in the bits above the lowest 14, then the fraction 11469 =
      // 89 * 128 + 77 in two groups of seven bits.
      EXPECT_EQ(sent[0], (Bytes{0xF0, 0x7F, 0x7F, 0x08, 0x02, 0x00, 0x01, 76,
                                static_cast<std::uint8_t>(t >> 14),
                                static_cast<std::uint8_t>((t >> 7) & 0x7F),
                                static_cast<std::uint8_t>(t & 0x7F), 0xF7}));
    }
    if (std::string(mode) == "mpe") {
      const std::uint16_t v = bend_value(-30, 48);
      // The bend is on 0xE2, not 0xE1, because the held E is still sounding on the first member
      // channel. A bend sent there would move the held note.
      EXPECT_EQ(sent[0], (Bytes{0xE2, static_cast<std::uint8_t>(v & 0x7F),
                                static_cast<std::uint8_t>(v >> 7)}));
    }
  }
}

TEST(OwnMaqams, ASaveOfAnotherMaqamLeavesTheTuningAlone) {
  BookFixture fix;
  ASSERT_TRUE(fix.engine->save_maqam(cairo()));
  ASSERT_TRUE(fix.engine->set_maqam("Cairo rast"));
  const TuningNow before = fix.engine->get_tuning();
  fix.clear_events();
  // The book changes twice here, but neither change touches the maqam in use, so no tuning may be
  // queued. The window still hears of the book itself through maqams events.
  ASSERT_TRUE(fix.engine->save_maqam(named(cairo(), "Levant")));
  ASSERT_TRUE(fix.engine->delete_maqam("Levant"));
  EXPECT_THAT(fix.payloads_of("tuning"), IsEmpty());
  EXPECT_EQ(fix.engine->get_tuning(), before);
}

TEST(OwnMaqams, DeletingTheMaqamInUseLeavesNoneInUseAndTheFlagsAsTheyAre) {
  BookFixture fix;
  // A depth of 40 tells the two sources of an offset apart: no row of Cairo rast holds -40, so a
  // -40 after the delete must come from the depth.
  ASSERT_TRUE(fix.engine->set_flat_depth(40));
  ASSERT_TRUE(fix.engine->save_maqam(cairo()));
  ASSERT_TRUE(fix.engine->set_maqam("Cairo rast"));
  fix.clear_events();
  ASSERT_TRUE(fix.engine->delete_maqam("Cairo rast"));
  // With no maqam in use, each flagged key goes down by the depth. F# thus moves from +30 to -40,
  // and the -9, 12.3 and -10 of the natural row are gone.
  const std::vector<double> cents = {0, 0, 0, 0, -40, 0, -40, 0, 0, 0, 0, -40};
  EXPECT_THAT(fix.events(), ElementsAre(Emitted{"log", R"("maqam deleted: Cairo rast")"},
                                        Emitted{"maqams", maqams_json(fix.engine->get_maqams())},
                                        Emitted{"tuning", R"({"maqam":null,"cents":)" +
                                                              cents_text(cents) + "}"}));
  EXPECT_EQ(fix.engine->get_tuning().maqam, std::nullopt);
  EXPECT_EQ(fix.engine->get_status().flats, PitchClassSet::of({4, 6, 11}));
  EXPECT_THAT(fix.own_names(), IsEmpty());
  ASSERT_EQ(fix.kept.size(), 2u);
  EXPECT_THAT(fix.kept.back(), IsEmpty());
  EXPECT_FALSE(fix.engine->set_maqam("Cairo rast"));
}

TEST(OwnMaqams, ABuiltInOrAnUnknownNameIsNotDeleted) {
  struct Case {
    const char* name;
    const char* line;
  };
  // The last case differs from the saved name in one capital, and must not match it.
  for (const Case& c :
       {Case{"rast", "maqam not deleted: rast is built in"},
        Case{"Levant", "maqam not deleted: there is no maqam of yours named Levant"},
        Case{"cairo rast", "maqam not deleted: there is no maqam of yours named cairo rast"}}) {
    BookFixture fix;
    ASSERT_TRUE(fix.engine->save_maqam(cairo()));
    fix.clear_events();
    EXPECT_FALSE(fix.engine->delete_maqam(c.name));
    EXPECT_THAT(fix.events(), ElementsAre(Emitted{"log", json(c.line).dump()}));
    EXPECT_THAT(fix.own_names(), ElementsAre("Cairo rast"));
    EXPECT_EQ(fix.kept.size(), 1u);
  }
}

// The depth moves the built-ins' flat rows, and the keys unless an own
// maqam is in use.
TEST(OwnMaqams, TheDepthRetunesOnlyWhatFollowsIt) {
  BookFixture fix;
  ASSERT_TRUE(fix.engine->save_maqam(cairo()));
  ASSERT_TRUE(fix.engine->set_maqam("bayat"));
  fix.clear_events();
  ASSERT_TRUE(fix.engine->set_flat_depth(35));
  // bayat flags E alone, so the depth shows in one place of the tuning, while in the list below
  // the whole flat row of each built-in moves to -35.
  EXPECT_THAT(fix.payloads_of("tuning"),
              ElementsAre(R"({"maqam":"bayat","cents":)" +
                          cents_text({0, 0, 0, 0, -35, 0, 0, 0, 0, 0, 0, 0}) + "}"));
  const auto list = fix.engine->get_maqams();
  for (std::size_t i = 0; i < 6; ++i) {
    for (const double c : list[i].maqam.flat) EXPECT_EQ(c, -35.0) << list[i].maqam.name;
    for (const double c : list[i].maqam.natural) EXPECT_EQ(c, 0.0) << list[i].maqam.name;
  }
  EXPECT_EQ(list[6].maqam.flat[4], -58.0);  // its own rows stay
  EXPECT_THAT(fix.payloads_of("maqams"), ElementsAre(maqams_json(list)));

  ASSERT_TRUE(fix.engine->set_maqam("Cairo rast"));
  const TuningNow own = fix.engine->get_tuning();
  fix.clear_events();
  // The tuning stays as it was because the keys follow the own maqam's rows. The list is still
  // sent, since the built-ins' flat rows have moved to -20.
  ASSERT_TRUE(fix.engine->set_flat_depth(20));
  EXPECT_THAT(fix.payloads_of("tuning"), IsEmpty());
  EXPECT_EQ(fix.payloads_of("maqams").size(), 1u);
  EXPECT_EQ(fix.engine->get_tuning(), own);
}

TEST(OwnMaqams, GetTuningNamesTheMaqamInUse) {
  BookFixture fix;
  EXPECT_EQ(tuning_json(fix.engine->get_tuning()),
            R"({"maqam":null,"cents":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]})");
  fix.engine->handle_phone_message(Bytes{0xB0, 20, 8});
  // No depth was set, so the -500 tenths are the starting depth of 50 cents. A flag without a
  // maqam lowers its key by that depth.
  EXPECT_EQ(fix.engine->get_tuning(),
            (TuningNow{std::nullopt, {0, 0, 0, 0, -500, 0, 0, 0, 0, 0, 0, 0}}));
  ASSERT_TRUE(fix.engine->set_maqam("rast"));
  EXPECT_EQ(fix.engine->get_tuning(),
            (TuningNow{"rast", {0, 0, 0, 0, -500, 0, 0, 0, 0, 0, 0, -500}}));
}

// --- Scala files --------------------------------------------------------------

TEST(ScalaImport, AScaleBecomesAnOwnMaqamWithNoFlagsAndItsFlatRowTheDepthBelow) {
  BookFixture fix;
  // Setting the depth queues events of its own, so they are cleared before the import. 45 is not
  // the starting 50, which shows that the flat row follows the depth in force.
  ASSERT_TRUE(fix.engine->set_flat_depth(45));
  fix.clear_events();
  // The name comes from the caller; the description inside the scale text is not used for it.
  ASSERT_TRUE(fix.engine->import_scala("Rast 53", turkish_rast_scl(), std::nullopt));
  const Result<CentsRow> row = read_scala(turkish_rast_scl(), std::nullopt);
  ASSERT_TRUE(row.ok());
  const ListedMaqam imported = fix.engine->get_maqams().back();
  EXPECT_FALSE(imported.builtin);
  EXPECT_EQ(imported.maqam.name, "Rast 53");
  EXPECT_TRUE(imported.maqam.flats.empty());
  EXPECT_EQ(imported.maqam.natural, row.value());
  // With the default mapping, A stays at 440 Hz: 905.660 - 900 from C's
  // offset, which degree 9 takes for C at -5.7 from 12-TET.
  EXPECT_DOUBLE_EQ(imported.maqam.natural[9], 0.0);
  for (std::size_t pc = 0; pc < 12; ++pc) {
    // The difference is rounded to a tenth again, as stored offsets are in tenths and a
    // subtraction of doubles can leave a remainder.
    EXPECT_DOUBLE_EQ(imported.maqam.flat[pc], to_tenth_cent(row.value()[pc] - 45)) << pc;
  }
  EXPECT_THAT(fix.events(), ElementsAre(Emitted{"log", R"("maqam imported from Scala: Rast 53")"},
                                        Emitted{"maqams", maqams_json(fix.engine->get_maqams())}));
}

TEST(ScalaImport, AFlatRowNeverGoesBelowMinus100) {
  BookFixture fix;
  ASSERT_TRUE(fix.engine->set_flat_depth(99));
  // D at -60 cents: 60 - 99 would be -159.
  std::string scl =
      "x\n12\n100.0\n140.0\n300.0\n400.0\n500.0\n600.0\n700.0\n800.0\n900.0\n"
      "1000.0\n1100.0\n2/1\n";
  ASSERT_TRUE(fix.engine->import_scala("Low D", scl, std::nullopt));
  const Maqam m = fix.engine->get_maqams().back().maqam;
  // Degree 2 is 140 cents where equal temperament has 200, so D is at -60. A is at 900 and needs
  // no shift, which leaves the other keys at 0. C shows the unclamped case, 0 - 99 = -99.
  EXPECT_DOUBLE_EQ(m.natural[2], -60.0);
  EXPECT_DOUBLE_EQ(m.flat[2], -100.0);
  EXPECT_DOUBLE_EQ(m.flat[0], -99.0);
}

TEST(ScalaImport, WithAMappingTheReferenceMoves) {
  BookFixture fix;
  // Degree 0 on C, C itself the reference at 261.6256 Hz (12-TET's).
  std::string kbm = "12\n0\n127\n60\n60\n261.625565\n12\n";
  // The header gives the map size, the first and last key, the key of degree 0, the reference key
  // with its frequency, and the degree of the octave. These twelve lines then map each key to the
  // degree of the same number.
  for (int k = 0; k < 12; ++k) kbm += std::to_string(k) + "\n";
  ASSERT_TRUE(fix.engine->import_scala("Rast 53 on C", turkish_rast_scl(), kbm));
  const Maqam m = fix.engine->get_maqams().back().maqam;
  // Taking C as the reference puts it at 0, where the default mapping has it at -5.7. E is then
  // 384.906 - 400 = -15.094 and B 1086.792 - 1100 = -13.208; the tolerance of 0.05 allows for
  // rounding to tenths.
  EXPECT_NEAR(m.natural[0], 0.0, 0.05);
  EXPECT_NEAR(m.natural[4], -15.1, 0.05);   // segah: 384.906 from C
  EXPECT_NEAR(m.natural[11], -13.2, 0.05);  // eviç
}

TEST(ScalaImport, RefusedTextChangesNothingAndTheLogSaysWhereAndWhy) {
  struct Case {
    const char* what;
    std::string name;
    std::string scl;
    std::optional<std::string> kbm;
    const char* line;
  };
  const std::string eleven =
      "x\n11\n100.0\n200.0\n300.0\n400.0\n500.0\n600.0\n700.0\n800.0\n"
      "900.0\n1000.0\n2/1\n";
  // Each case has one thing wrong. The two bad names come with a scale that reads well, and the
  // eleven-note scale is complete apart from its count, so the reason logged is certain.
  const Case cases[] = {
      {"eleven notes", "Mine", eleven, std::nullopt,
       "Scala import refused: scale line 2: expected 12 notes, found \"11\""},
      {"a bad mapping", "Mine", turkish_rast_scl(), std::string("7\n"),
       "Scala import refused: keyboard mapping line 1: expected a map size of 0 or 12 (a linear "
       "12-key map), found \"7\""},
      {"a built-in's name", "saba", turkish_rast_scl(), std::nullopt,
       "Scala import refused: saba is the name of a built-in maqam"},
      {"no name", "", turkish_rast_scl(), std::nullopt,
       "Scala import refused: the name is not 1 to 40 characters long"},
  };
  for (const Case& c : cases) {
    BookFixture fix;
    fix.clear_events();
    // The view borrows the text held in the case, which outlives the call.
    const std::optional<std::string_view> kbm =
        c.kbm ? std::optional<std::string_view>(*c.kbm) : std::nullopt;
    EXPECT_FALSE(fix.engine->import_scala(c.name, c.scl, kbm)) << c.what;
    EXPECT_THAT(fix.events(), ElementsAre(Emitted{"log", json(c.line).dump()})) << c.what;
    EXPECT_THAT(fix.own_names(), IsEmpty()) << c.what;
    EXPECT_THAT(fix.kept, IsEmpty()) << c.what;
  }
}

TEST(ScalaExport, AMaqamIsWrittenAsItSoundsWithItsOwnFlags) {
  BookFixture fix;
  ASSERT_TRUE(fix.engine->save_maqam(cairo()));
  // Moves the built-ins only: rast below is expected at -30 on E and B, while Cairo rast keeps its
  // own rows. hijaz has no flagged class, so it is written as twelve zeros.
  ASSERT_TRUE(fix.engine->set_flat_depth(30));
  struct Case {
    const char* name;
    CentsRow sounds;
  };
  for (const Case& c :
       {Case{"Cairo rast", {0, 0, 0, -9, -58, 0, 30, 12.3, 0, 0, -10, -44}},
        Case{"rast", {0, 0, 0, 0, -30, 0, 0, 0, 0, 0, 0, -30}}, Case{"hijaz", {}}}) {
    const std::optional<ScalaTexts> texts = fix.engine->export_scala(c.name);
    ASSERT_TRUE(texts.has_value()) << c.name;
    EXPECT_EQ(texts->scl, write_scala(c.name, c.sounds).scl) << c.name;
    EXPECT_EQ(texts->kbm, write_scala(c.name, c.sounds).kbm) << c.name;
    // Reading the pair back proves that the mapping belongs with the scale: the offsets return
    // within half a tenth of a cent. D's unused -58.3 is not in the text, as an export holds what
    // sounds.
    const Result<CentsRow> back = read_scala(texts->scl, texts->kbm);
    ASSERT_TRUE(back.ok()) << back.failure().description;
    for (std::size_t pc = 0; pc < 12; ++pc) {
      EXPECT_NEAR(back.value()[pc], c.sounds[pc], 0.05) << c.name << " " << pc;
    }
  }
  EXPECT_EQ(fix.engine->export_scala("Levant"), std::nullopt);
  // The save is the one line in the log, so neither the exports nor the unknown name, which just
  // gives nullopt, write to it.
  EXPECT_THAT(fix.payloads_of("log"), ElementsAre(R"("maqam saved: Cairo rast")"));
}

// The player's maqams to start with: no event, no call to the observer.
TEST(OwnMaqams, StartingWithMaqamsFromTheirFileTellsNobody) {
  BookFixture fix;
  // Takes maqams already parsed. A call to the observer here would hand back what was just read
  // from the file, as if the player had changed it.
  fix.engine->start_with_maqams({maqam_from_json(cairo()).value()});
  EXPECT_THAT(fix.own_names(), ElementsAre("Cairo rast"));
  EXPECT_THAT(fix.events(), IsEmpty());
  EXPECT_THAT(fix.kept, IsEmpty());
  // A maqam given at the start can be put in use like a saved one.
  EXPECT_TRUE(fix.engine->set_maqam("Cairo rast"));
}

}  // namespace
}  // namespace kvd
