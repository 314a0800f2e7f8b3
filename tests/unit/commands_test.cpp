/*
 * Runs commands by name with JSON arguments through run_command and checks the reply, the engine's
 * state and the events sent out. Two kinds of refusal are kept apart: arguments of the wrong kind
 * give a failed reply with an error text, while a well-formed value that is not accepted gives a
 * good reply holding false. State is often set up through EngineProbe, past the commands, and the
 * events cleared, so that what is counted afterwards comes from the command under test. The last
 * tests use the registry directly, before and after an engine is registered.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "app/commands.hpp"
#include "engine/maqam_book.hpp"
#include "engine/sound_settings.hpp"
#include "engine/status_json.hpp"
#include "fakes.hpp"
#include "tuning/scala.hpp"

namespace kvd {
namespace {

using testing::EngineProbe;

using testing::Bytes;
using ::testing::ElementsAre;
using testing::EngineFixture;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using json = nlohmann::json;

// GoogleTest builds a new object for each test, so every test starts with a fresh engine and its
// own registry. The engine must be registered before a command can run, which the constructor does
// once both members exist.
struct Commands : ::testing::Test {
  Commands() { managed.register_engine(fix.engine); }

  // The default is an empty object, not null, for commands that take no arguments.
  CommandReply call(std::string_view name, const json& args = json::object()) {
    return run_command(managed, name, args);
  }
  // Writes the control state directly, without the clamping that nudge_transpose does. The value
  // is narrowed to eight bits, so t must lie within -128 to 127.
  void set_transpose(int t) {
    EngineProbe::control(*fix.engine).with([&](ControlState& c) {
      c.transpose = static_cast<std::int8_t>(t);
    });
  }

  // A call with arguments of the wrong kind: refused with an error that names
  // the command and the argument. Returns the error.
  struct Refusal {
    const char* command;
    json args;
    const char* argument;
  };
  // Uses EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and do
  // not compile in a function that returns a string. All three checks therefore run even if the
  // first fails.
  std::string expect_refused(const Refusal& r) {
    const CommandReply reply = call(r.command, r.args);
    EXPECT_FALSE(reply.ok) << r.command << " " << r.args;
    EXPECT_THAT(reply.error, HasSubstr(r.command));
    EXPECT_THAT(reply.error, HasSubstr(r.argument));
    return reply.error;
  }

  // Declared before the registry, so the engine exists by the time the constructor body registers
  // it.
  EngineFixture fix;
  EngineRegistry managed;
};

TEST_F(Commands, NudgeTransposeClampsAndPublishesOnlyChanges) {
  struct Case {
    int start;
    json delta;
    int expected;
  };
  // The sum is held within -24 to 24: 24 - 128 is -104 and gives -24, and -5 + 127 is 122 and
  // gives 24. These two deltas are also the largest that are accepted in each direction.
  const Case cases[] = {{0, 1, 1},    {0, -1, -1},     {24, 1, 24},   {-24, -1, -24}, {3, 0, 3},
                        {0, 100, 24}, {24, -128, -24}, {-5, 127, 24}, {10, -3, 7}};
  for (const Case& c : cases) {
    set_transpose(c.start);
    // Cleared after the start value is set, so the events counted below come from the nudge alone.
    fix.clear_events();
    const CommandReply reply = call("nudge_transpose", {{"delta", c.delta}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_TRUE(reply.result.is_null());
    EXPECT_EQ(fix.control().transpose, c.expected) << c.start << " + " << c.delta;
    const auto statuses = fix.payloads_of("status");
    // Covers a delta of 0 and also a nudge against the limit, such as 24 + 1, which succeeds but
    // changes nothing and so must stay silent.
    if (c.expected == c.start) {
      EXPECT_THAT(fix.events(), IsEmpty());
    } else {
      ASSERT_EQ(statuses.size(), 1u);
      // The closing brace pins transpose as the last field and stops a short number from matching
      // the start of a longer one, such as 2 in 24.
      EXPECT_THAT(statuses[0], HasSubstr("\"transpose\":" + std::to_string(c.expected) + "}"));
      EXPECT_THAT(fix.payloads_of("log"), IsEmpty());
    }
  }
}

TEST_F(Commands, BadArgumentsAreRejectedAndChangeNothing) {
  // A delta must be a JSON integer that fits in eight signed bits: 127 and -128 pass in the test
  // above, 128 and -129 fail here. 1.0 is refused although it is whole, because JSON holds it as a
  // floating-point number. Misspelled keys count as missing, and an array is not taken as a list
  // of positional arguments.
  const Refusal cases[] = {
      {"nudge_transpose", {{"delta", 1.5}}, "delta"},
      {"nudge_transpose", {{"delta", 1.0}}, "delta"},
      {"nudge_transpose", {{"delta", "1"}}, "delta"},
      {"nudge_transpose", {{"delta", 200}}, "delta"},
      {"nudge_transpose", {{"delta", 128}}, "delta"},
      {"nudge_transpose", {{"delta", -129}}, "delta"},
      {"nudge_transpose", {{"delta", nullptr}}, "delta"},
      {"nudge_transpose", json::object(), "delta"},
      {"nudge_transpose", json::array({1}), "delta"},
      {"set_maqam", {{"name", 3}}, "name"},
      {"set_maqam", json::object(), "name"},
      {"select_keyboard", {{"name", json::array({"a"})}}, "name"},
      {"select_keyboard", {{"nom", "x"}}, "name"},
  };
  for (const Refusal& c : cases) expect_refused(c);
  // Checked once after all the refusals, since any single one that leaked a change would still
  // show here.
  EXPECT_THAT(fix.events(), IsEmpty());
  EXPECT_EQ(fix.control().transpose, 0);
  EXPECT_FALSE(EngineProbe::pick(*fix.engine).with([](auto& p) { return p.name.has_value(); }));
}

TEST_F(Commands, ExtraKeysAreIgnored) {
  const CommandReply reply = call("nudge_transpose", {{"delta", -2}, {"why", "because"}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(fix.control().transpose, -2);
}

TEST_F(Commands, ResetTransposePublishesOnlyWhenNotZero) {
  // The transpose starts at 0, so the first reset succeeds without an event.
  ASSERT_TRUE(call("reset_transpose").ok);
  EXPECT_THAT(fix.events(), IsEmpty());

  set_transpose(-7);
  const CommandReply reply = call("reset_transpose", json::object());
  ASSERT_TRUE(reply.ok);
  EXPECT_TRUE(reply.result.is_null());
  EXPECT_EQ(fix.control().transpose, 0);
  // The status record must follow the control state, not only the event that was sent.
  EXPECT_EQ(fix.engine->get_status().transpose, 0);
  EXPECT_EQ(fix.payloads_of("status").size(), 1u);
}

TEST_F(Commands, SetMaqamLoadsPresetLogsAndPublishesEveryTime) {
  struct Case {
    const char* name;
    const char* log;
    const char* flats;
    const char* cents;  // with the default depth
  };
  // The cents list has one entry for each pitch class from 0 to 11. Flats [4,11] put -50 at
  // indexes 4 and 11 and leave 0 elsewhere; the three presets without quarter-flats give twelve
  // zeros.
  for (const Case& c : {Case{"rast", "\"maqam -> rast (quarter-flats [4, 11])\"", "[4,11]",
                             "[0.0,0.0,0.0,0.0,-50.0,0.0,0.0,0.0,0.0,0.0,0.0,-50.0]"},
                        Case{"bayat", "\"maqam -> bayat (quarter-flats [4])\"", "[4]",
                             "[0.0,0.0,0.0,0.0,-50.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]"},
                        Case{"saba", "\"maqam -> saba (quarter-flats [4])\"", "[4]",
                             "[0.0,0.0,0.0,0.0,-50.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]"},
                        Case{"hijaz", "\"maqam -> hijaz (quarter-flats [])\"", "[]",
                             "[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]"},
                        Case{"kurd", "\"maqam -> kurd (quarter-flats [])\"", "[]",
                             "[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]"},
                        Case{"nahawand", "\"maqam -> nahawand (quarter-flats [])\"", "[]",
                             "[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]"}}) {
    fix.clear_events();
    // The second call loads the preset that is already in use. It must send its events again,
    // unlike a nudge that changes nothing.
    for (int i = 0; i < 2; ++i) {
      const CommandReply reply = call("set_maqam", {{"name", c.name}});
      ASSERT_TRUE(reply.ok);
      EXPECT_EQ(reply.result, true);
    }
    const auto events = fix.events();
    // Each call sends log, status and tuning in that order, so two calls give six events, and
    // entries 3 to 5 repeat 0 to 2.
    ASSERT_EQ(events.size(), 6u) << c.name;
    EXPECT_EQ(events[0], (testing::Emitted{"log", c.log}));
    EXPECT_EQ(events[1].event, "status");
    EXPECT_THAT(events[1].payload, HasSubstr(std::string("\"flats\":") + c.flats));
    EXPECT_EQ(events[2], (testing::Emitted{"tuning", std::string(R"({"maqam":")") + c.name +
                                                         R"(","cents":)" + c.cents + "}"}));
    EXPECT_EQ(events[3], events[0]);
    EXPECT_EQ(events[5], events[2]);
  }
}

TEST_F(Commands, SetMaqamUnknownOrMiscasedNameChangesNothing) {
  // Names are matched exactly, with no folding of case and no trimming. An unknown name is an
  // answer of false, not a failed reply.
  for (const char* name : {"Rast", "rast ", "", "sikah"}) {
    const CommandReply reply = call("set_maqam", {{"name", name}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.result, false) << name;
  }
  EXPECT_THAT(fix.events(), IsEmpty());
}

TEST_F(Commands, SetMaqamKeepsTheBurstClock) {
  // Gives last_flat_at a time first, so that a preset load which cleared it would be noticed.
  EngineProbe::control(*fix.engine).with([&](ControlState& c) {
    c.last_flat_at = fix.clock->now();
  });
  call("set_maqam", {{"name", "rast"}});
  EXPECT_EQ(fix.control().last_flat_at, fix.clock->now());
}

TEST_F(Commands, SelectKeyboardStoresTheChoiceClearsTheCardAndAsksForTheKeyboard) {
  EngineProbe::status(*fix.engine).with([](EngineProbe::ConnectionState& s) {
    s.shown.keyboard = "Old Keys";
  });
  // Read before the call, because only the increase of one matters and not the count the engine
  // starts with.
  const std::uint64_t requests = fix.engine->keyboard_requests().count();

  const CommandReply reply = call("select_keyboard", {{"name", "nanoKEY2 <b>"}});
  ASSERT_TRUE(reply.ok);
  EXPECT_TRUE(reply.result.is_null());
  EXPECT_EQ(fix.engine->keyboard_requests().count(), requests + 1);  // the worker lets go
  // The lambda returns a copy, so this first pick stays as it was and can be compared with the
  // later one.
  const auto pick = EngineProbe::pick(*fix.engine).with([](auto& p) { return p; });
  EXPECT_EQ(pick.name, "nanoKEY2 <b>");
  EXPECT_EQ(fix.engine->get_status().keyboard, std::nullopt);

  // Each choice is a new pick, and each still sends the status.
  call("select_keyboard", {{"name", "Other"}});
  const auto next = EngineProbe::pick(*fix.engine).with([](auto& p) { return p; });
  EXPECT_EQ(next.name, "Other");
  // The number must grow with each choice, so that a new choice can be told from the one before.
  EXPECT_GT(next.pick, pick.pick);
  EXPECT_EQ(fix.payloads_of("status").size(), 2u);
  EXPECT_THAT(fix.payloads_of("log"), IsEmpty());
}

TEST_F(Commands, GetStatusReturnsTheStatusRecord) {
  EngineProbe::status(*fix.engine).with([](EngineProbe::ConnectionState& s) {
    s.shown.output = "Korvanda";
  });
  EngineProbe::control(*fix.engine).with([](ControlState& c) {
    // Given as 11 then 4, yet the reply lists [4,11]: flats come out in ascending order.
    c.flats = PitchClassSet::of({11, 4});
  });
  const CommandReply reply = call("get_status");
  ASSERT_TRUE(reply.ok);
  // Comparing the dumped text pins the order of the keys as well as the values, so the command and
  // the status text cannot drift apart.
  EXPECT_EQ(reply.result.dump(), status_json(fix.engine->get_status()));
  EXPECT_EQ(reply.result["flats"].dump(), "[4,11]");
  EXPECT_THAT(fix.events(), IsEmpty());
}

TEST_F(Commands, SettingsCommandsChangeOnlyValidSettingsAndAnswerWhetherTheyWereValid) {
  struct Case {
    const char* command;
    json args;
    bool accepted;
    SoundSettings after;  // from the defaults
  };
  const SoundSettings defaults;
  // Accepted and changed are separate: "single" and 50 are valid but equal the defaults. For 2^32
  // + 50 the accepted column does the work: cut to 32 bits it would read as 50, be accepted, and
  // leave the same settings as a refusal. The 64-bit extremes must likewise be refused without
  // wrapping.
  const Case cases[] = {
      {"set_output_mode", {{"mode", "mpe"}}, true, {OutputMode::Mpe, 50}},
      {"set_output_mode", {{"mode", "mts"}}, true, {OutputMode::Mts, 50}},
      {"set_output_mode", {{"mode", "single"}}, true, defaults},
      {"set_output_mode", {{"mode", "MPE"}}, false, defaults},
      {"set_output_mode", {{"mode", "mpe "}}, false, defaults},
      {"set_output_mode", {{"mode", ""}}, false, defaults},
      {"set_output_mode", {{"mode", "poly"}}, false, defaults},
      {"set_flat_depth", {{"cents", 1}}, true, {OutputMode::Single, 1}},
      {"set_flat_depth", {{"cents", 99}}, true, {OutputMode::Single, 99}},
      {"set_flat_depth", {{"cents", 37}}, true, {OutputMode::Single, 37}},
      {"set_flat_depth", {{"cents", 50}}, true, defaults},
      {"set_flat_depth", {{"cents", 0}}, false, defaults},
      {"set_flat_depth", {{"cents", 100}}, false, defaults},
      {"set_flat_depth", {{"cents", -50}}, false, defaults},
      {"set_flat_depth", {{"cents", 4294967346LL}}, false, defaults},  // 2^32 + 50
      {"set_flat_depth", {{"cents", 18446744073709551615ULL}}, false, defaults},
      {"set_flat_depth", {{"cents", std::numeric_limits<std::int64_t>::min()}}, false, defaults},
  };
  for (const Case& c : cases) {
    // Puts the settings back to the defaults for each row, so the rows do not build on each other;
    // events are then cleared to leave only the command's own.
    fix.engine->start_with_settings(defaults);
    fix.clear_events();
    const CommandReply reply = call(c.command, c.args);
    ASSERT_TRUE(reply.ok) << c.command << " " << c.args << ": " << reply.error;
    EXPECT_EQ(reply.result, c.accepted) << c.command << " " << c.args;
    EXPECT_EQ(fix.engine->get_settings(), c.after) << c.command << " " << c.args;
    // A change is one "settings" event with the whole record; no change, none.
    // A new depth retunes the flagged keys (none are flagged here) and the
    // built-ins' flat rows: a "tuning" and a "maqams" event follow.
    if (c.after == defaults) {
      EXPECT_THAT(fix.events(), IsEmpty()) << c.command << " " << c.args;
    } else if (c.after.flat_cents == defaults.flat_cents) {
      // A new output mode alone moves no pitch, so no tuning or maqams event may follow.
      EXPECT_THAT(fix.events(), ElementsAre(testing::Emitted{"settings", settings_json(c.after)}));
    } else {
      EXPECT_THAT(fix.events(),
                  ElementsAre(testing::Emitted{"settings", settings_json(c.after)},
                              testing::Emitted{"tuning", tuning_json(fix.engine->get_tuning())},
                              testing::Emitted{"maqams", maqams_json(fix.engine->get_maqams())}));
    }
  }
}

TEST_F(Commands, SettingsCommandsRejectArgumentsOfTheWrongKind) {
  // Here the type is wrong, which is an error, while a depth of 0 or 100 is merely answered with
  // false. 40.0 is refused as a floating-point number, and true is not taken as 1.
  const Refusal cases[] = {
      {"set_output_mode", {{"mode", 1}}, "mode"},
      {"set_output_mode", {{"mode", nullptr}}, "mode"},
      {"set_output_mode", {{"mode", json::array({"mpe"})}}, "mode"},
      {"set_output_mode", {{"name", "mpe"}}, "mode"},
      {"set_output_mode", json::object(), "mode"},
      {"set_output_mode", json::array({"mpe"}), "mode"},
      {"set_flat_depth", {{"cents", 40.5}}, "cents"},
      {"set_flat_depth", {{"cents", 40.0}}, "cents"},
      {"set_flat_depth", {{"cents", "40"}}, "cents"},
      {"set_flat_depth", {{"cents", true}}, "cents"},
      {"set_flat_depth", {{"cents", nullptr}}, "cents"},
      {"set_flat_depth", {{"depth", 40}}, "cents"},
      {"set_flat_depth", json::object(), "cents"},
      {"set_flat_depth", json::array({40}), "cents"},
  };
  for (const Refusal& c : cases) {
    const std::string error = expect_refused(c);
    // Pins the wording that ties the argument to the command, which expect_refused checks only as
    // two separate names.
    EXPECT_THAT(error, HasSubstr(std::string("`") + c.argument + "` for command `" + c.command));
  }
  EXPECT_THAT(fix.events(), IsEmpty());
  EXPECT_EQ(fix.engine->get_settings(), SoundSettings{});
}

TEST_F(Commands, GetSettingsReturnsTheSettingsRecordAsAnObject) {
  // Runs through all three output modes, with the lowest and highest valid depths among them.
  for (const SoundSettings& s :
       {SoundSettings{}, SoundSettings{OutputMode::Mpe, 1}, SoundSettings{OutputMode::Mts, 99}}) {
    fix.engine->start_with_settings(s);
    const CommandReply reply = call("get_settings");
    ASSERT_TRUE(reply.ok) << reply.error;
    ASSERT_TRUE(reply.result.is_object());
    EXPECT_EQ(reply.result.dump(), settings_json(s));
    EXPECT_EQ(reply.result["output_mode"], std::string(output_mode_name(s.output_mode)));
    EXPECT_EQ(reply.result["flat_cents"], s.flat_cents);
  }
  EXPECT_THAT(fix.events(), IsEmpty());
}

// A valid maqam record. Pitch classes listed in flats sound with their entry in the flat row and
// the others with their entry in the natural row, so 4 and 11 give -58 and -44.5, while 3 and 10
// give -9 and -10.
json own_record(const char* name) {
  return {{"name", name},
          {"flats", {4, 11}},
          {"natural", {0, 0, 0, -9, 0, 0, 0, 0, 0, 0, -10, 0}},
          {"flat", {0, 0, 0, 0, -58, 0, 0, 0, 0, 0, 0, -44.5}}};
}

// A Scala scale file: lines starting with ! are comments, then come a description, the number of
// notes and one pitch per line. Pitches with a point are cents, and 2/1 is a ratio, the octave.
const char* const SCALE_53 =
    "! rast53.scl\n!\nTurkish rast\n 12\n!\n 90.566\n 203.774\n 294.340\n 384.906\n"
    " 498.113\n 588.679\n 701.887\n 792.453\n 905.660\n 996.226\n 1086.792\n 2/1\n";

// The steps build on one another and on the same book: Cairo is saved, listed, played, exported
// and deleted in turn, so their order matters.
TEST_F(Commands, TheMaqamBookAnswersThroughItsCommands) {
  CommandReply reply = call("save_maqam", own_record("Cairo"));
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.result, true);

  reply = call("get_maqams");
  ASSERT_TRUE(reply.ok) << reply.error;
  ASSERT_TRUE(reply.result.is_array());
  // The six built-ins come first, so the saved record is the seventh, at index 6.
  ASSERT_EQ(reply.result.size(), 7u);
  // A built-in's flat row holds the default depth for all twelve classes, not only for the two in
  // flats.
  EXPECT_EQ(reply.result[0].dump(),
            R"({"name":"rast","builtin":true,"flats":[4,11],)"
            R"("natural":[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0],)"
            R"("flat":[-50.0,-50.0,-50.0,-50.0,-50.0,-50.0,-50.0,-50.0,-50.0,-50.0,-50.0,-50.0]})");
  EXPECT_EQ(reply.result[6]["name"], "Cairo");
  EXPECT_EQ(reply.result[6]["builtin"], false);
  EXPECT_EQ(reply.result[6]["flat"][11], -44.5);

  reply = call("set_maqam", {{"name", "Cairo"}});
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.result, true);
  reply = call("get_tuning");
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(
      reply.result.dump(),
      R"({"maqam":"Cairo","cents":[0.0,0.0,0.0,-9.0,-58.0,0.0,0.0,0.0,0.0,0.0,-10.0,-44.5]})");

  reply = call("export_scala", {{"name", "Cairo"}});
  ASSERT_TRUE(reply.ok) << reply.error;
  // The expected text is built from the same record with classes 4 and 11 flat, so the export must
  // hold what is heard, not one of the two rows alone.
  EXPECT_EQ(reply.result["scl"],
            write_scala("Cairo", sounding(maqam_from_json(own_record("Cairo")).value(),
                                          PitchClassSet::of({4, 11})))
                .scl);
  EXPECT_TRUE(reply.result["kbm"].is_string());

  // A null kbm means the scale comes without a keyboard map. The key itself must still be there,
  // as the next test checks.
  reply = call("import_scala", {{"name", "Rast 53"}, {"scl", SCALE_53}, {"kbm", nullptr}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.result, true);
  // A Scala keyboard map: twelve keys per repeat, keys 0 to 127, key 60 as the start of the
  // pattern, key 69 tuned to 440.0, and the octave at degree 12. The loop then maps each key to
  // the degree of the same number.
  std::string kbm = "12\n0\n127\n60\n69\n440.0\n12\n";
  for (int k = 0; k < 12; ++k) kbm += std::to_string(k) + "\n";
  reply = call("import_scala", {{"name", "Rast 53 (kbm)"}, {"scl", SCALE_53}, {"kbm", kbm}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.result, true);
  // Six built-ins, Cairo and the two imports make nine.
  EXPECT_EQ(call("get_maqams").result.size(), 9u);

  // Refusals of what the arguments hold are answers, not errors.
  reply = call("import_scala", {{"name", "Bad"}, {"scl", "x\n7\n"}, {"kbm", nullptr}});
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.result, false);
  // The names of built-ins are taken: they can be neither saved over nor deleted.
  reply = call("save_maqam", own_record("rast"));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.result, false);
  reply = call("delete_maqam", {{"name", "rast"}});
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.result, false);

  reply = call("delete_maqam", {{"name", "Cairo"}});
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.result, true);
  // Deleting the maqam in use also takes its name off the tuning, which then reports null.
  EXPECT_EQ(call("get_tuning").result["maqam"], nullptr);

  // Export of a name nobody knows is a failed reply that names it.
  reply = call("export_scala", {{"name", "Cairo"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_THAT(reply.error, HasSubstr("export_scala"));
  EXPECT_THAT(reply.error, HasSubstr("`Cairo`"));
}

TEST_F(Commands, MaqamCommandsRejectArgumentsOfTheWrongKind) {
  // These two helpers start from a valid record and spoil one key, so a refusal can only be due to
  // that key.
  const auto without = [](const char* key) {
    json r = own_record("Mine");
    r.erase(key);
    return r;
  };
  const auto with = [](const char* key, json value) {
    json r = own_record("Mine");
    r[key] = std::move(value);
    return r;
  };
  // An absent kbm is refused while null is accepted elsewhere, so a caller has to say outright
  // that there is no map. The array around a whole record is refused at name, as it has no keys at
  // all.
  const Refusal cases[] = {
      {"save_maqam", without("name"), "name"},
      {"save_maqam", with("name", 7), "name"},
      {"save_maqam", without("flats"), "flats"},
      {"save_maqam", with("flats", "4"), "flats"},
      {"save_maqam", with("natural", nullptr), "natural"},
      {"save_maqam", without("flat"), "flat"},
      {"save_maqam", with("flat", json::object()), "flat"},
      {"save_maqam", json::array({own_record("Mine")}), "name"},
      {"delete_maqam", json::object(), "name"},
      {"delete_maqam", {{"name", json::array({"Mine"})}}, "name"},
      {"import_scala", {{"scl", SCALE_53}, {"kbm", nullptr}}, "name"},
      {"import_scala", {{"name", "Mine"}, {"kbm", nullptr}}, "scl"},
      {"import_scala", {{"name", "Mine"}, {"scl", 12}, {"kbm", nullptr}}, "scl"},
      {"import_scala", {{"name", "Mine"}, {"scl", SCALE_53}}, "kbm"},
      {"import_scala", {{"name", "Mine"}, {"scl", SCALE_53}, {"kbm", 0}}, "kbm"},
      {"import_scala", {{"name", "Mine"}, {"scl", SCALE_53}, {"kbm", json::array()}}, "kbm"},
      {"export_scala", json::object(), "name"},
      {"export_scala", {{"name", nullptr}}, "name"},
  };
  for (const Refusal& c : cases) {
    const std::string error = expect_refused(c);
    EXPECT_THAT(error, HasSubstr(std::string("`") + c.argument + "` for command `" + c.command));
  }
  EXPECT_THAT(fix.events(), IsEmpty());
  // Only the six built-ins are there, so no refused save or import left a record behind.
  EXPECT_EQ(fix.engine->get_maqams().size(), 6u);
}

TEST(CommandRegistry, CallsBeforeRegistrationAndUnknownNamesAreRejected) {
  EngineRegistry managed;
  const CommandReply early = run_command(managed, "get_status", json::object());
  EXPECT_FALSE(early.ok);
  EXPECT_THAT(early.error, HasSubstr("get_status"));

  EngineFixture first;
  EngineFixture second;
  managed.register_engine(first.engine);
  managed.register_engine(second.engine);
  // The first engine registered stays; a second registration has no effect on what get returns.
  EXPECT_EQ(managed.get(), first.engine);

  const CommandReply unknown = run_command(managed, "launch_rockets", json::object());
  EXPECT_FALSE(unknown.ok);
  EXPECT_THAT(unknown.error, HasSubstr("launch_rockets"));
}

// What the program reaches through the registry besides the commands: the
// log for its own lines and, at the end, the let-go that ends held notes and
// drops the keys played after it. Before registration there is nothing.
TEST(CommandRegistry, TheProgramLogsAndEndsThroughTheRegisteredEngine) {
  EngineRegistry managed;
  EXPECT_EQ(managed.window_commands(), nullptr);
  EXPECT_EQ(managed.log(), nullptr);
  // Must do nothing and return when there is no engine yet, as when the program ends early.
  managed.let_go_at_end(std::chrono::milliseconds(250));

  EngineFixture fix;
  managed.register_engine(fix.engine);
  // The engine is cast to its WindowCommands base first, so that pointers of the same type are
  // compared.
  EXPECT_EQ(managed.window_commands().get(), static_cast<WindowCommands*>(fix.engine.get()));
  ASSERT_NE(managed.log(), nullptr);
  managed.log()->log_line("no window");
  // The payload is the line as JSON text, so it carries its quotation marks.
  EXPECT_THAT(fix.payloads_of("log"), ElementsAre(json("no window").dump()));

  // Leaves key 60 held, so there is a note for the let-go to end.
  fix.play({0x90, 60, 100});
  {
    // The port's mutex is held only for this block, so the calls that follow do not run with it
    // locked. Clearing drops what the key press sent.
    std::lock_guard lock(fix.port->mutex);
    fix.port->sent.clear();
  }
  managed.let_go_at_end(std::chrono::milliseconds(250));
  fix.play({0x90, 62, 100});
  std::lock_guard lock(fix.port->mutex);
  // One note-off for key 60 and nothing for 62, which was pressed after the let-go and is dropped.
  EXPECT_THAT(fix.port->sent, ElementsAre(Bytes{0x80, 60, 0}));
  // The time given to let_go_at_end reaches the port unchanged, and the port is drained once.
  EXPECT_THAT(fix.port->drains, ElementsAre(std::chrono::milliseconds(250)));
}

}  // namespace
}  // namespace kvd
