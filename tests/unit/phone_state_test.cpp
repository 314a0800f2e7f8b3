// What a phone on the phone page sees and may do, through a real engine: its
// state is the engine's tuning and maqam book, a tap flags like a phone's
// CC 20, and nothing else of the window is within its reach. (The listener
// itself is tested over real sockets in tests/integration/phone_page_test.cpp.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/engine_registry.hpp"
#include "app/engine_setup.hpp"
#include "app/phone_page.hpp"
#include "engine/maqam_presets.hpp"
#include "fakes.hpp"

namespace kvd {
namespace {

using namespace kvd::testing;
using ::testing::ElementsAre;
using json = nlohmann::json;

const json CAIRO_RAST = {{"name", "Cairo rast"},
                         {"flats", {4, 11}},
                         {"natural", {0, 0, 0, -9, 0, 0, 0, 0, 0, 0, -10, 0}},
                         {"flat", {0, 0, -58.3, 0, -58, 0, 0, 0, 0, 0, 0, -44}}};

// An engine whose emitter is the phone page, which is off (nothing listens)
// and hands every event on to the recording window.
struct PhoneStateTest : ::testing::Test {
  PhoneStateTest() {
    PhonePageOptions phone_options;
    phone_options.addresses = [] { return std::vector<std::string>{}; };
    page = std::make_shared<PhonePage>(window, registry, std::move(phone_options));
    EngineOptions o;
    o.start_thread = [](std::string_view, std::function<void()>) -> Result<void> { return {}; };
    o.discovery.create_browser = [] { return MdnsBrowserResult{Failure{"none"}}; };
    engine = engine_setup(page, registry, std::move(o));
    page->start({false, ""});
    engine->drain_ui_events();
    window->clear();
  }

  CommandReply phone(std::string_view command, const json& args = json::object()) {
    return page->run_phone_command(command, args);
  }

  std::shared_ptr<RecordingEmitter> window = std::make_shared<RecordingEmitter>();
  EngineRegistry registry;
  std::shared_ptr<PhonePage> page;
  std::shared_ptr<Engine> engine;
};

TEST_F(PhoneStateTest, TheStateIsTheEnginesTuningAndItsMaqamBook) {
  ASSERT_TRUE(engine->save_maqam(CAIRO_RAST));
  ASSERT_TRUE(engine->set_maqam("Cairo rast"));
  const CommandReply reply = phone("get_state");
  ASSERT_TRUE(reply.ok) << reply.error;
  std::vector<std::string> names;
  for (const MaqamPreset& preset : MAQAM_PRESETS) names.emplace_back(preset.name);
  names.emplace_back("Cairo rast");
  EXPECT_EQ(json::parse(reply.result.dump()),
            (json{{"flats", {4, 11}},
                  {"transpose", 0},
                  {"maqam", "Cairo rast"},
                  {"maqams", names},
                  {"cents", {0.0, 0.0, 0.0, -9.0, -58.0, 0.0, 0.0, 0.0, 0.0, 0.0, -10.0, -44.0}},
                  {"keyboard", false},
                  {"daw", false}}));

  // A pitch class the maqam did not flag sounds at its flat row once tapped.
  ASSERT_TRUE(phone("toggle_flat", {{"pc", 2}}).ok);
  const json after = json::parse(phone("get_state").result.dump());
  EXPECT_EQ(after["flats"], json({2, 4, 11}));
  EXPECT_EQ(after["cents"][2], -58.3);
  EXPECT_EQ(after["maqam"], "Cairo rast");
}

// A tap is a phone's flag: the same log line, a status and the new tuning
// for the window, and the flag is the engine's for the next note.
TEST_F(PhoneStateTest, ATapFlagsAPitchClassAsAPhonesControlChangeDoes) {
  const CommandReply tapped = phone("toggle_flat", {{"pc", 4}});
  ASSERT_TRUE(tapped.ok) << tapped.error;
  EXPECT_EQ(tapped.result, true);
  EXPECT_EQ(engine->get_status().flats, PitchClassSet::of({4}));
  engine->drain_ui_events();
  const std::vector<Emitted> by_tap = window->events();

  // The same change by CC 20 on a second engine.
  std::shared_ptr<RecordingEmitter> other_window = std::make_shared<RecordingEmitter>();
  EngineRegistry other_registry;
  EngineOptions o;
  o.start_thread = [](std::string_view, std::function<void()>) -> Result<void> { return {}; };
  o.discovery.create_browser = [] { return MdnsBrowserResult{Failure{"none"}}; };
  auto other = engine_setup(other_window, other_registry, std::move(o));
  other->drain_ui_events();
  other_window->clear();
  const std::vector<std::uint8_t> flag_e{0xB0, 20, 8};
  other->handle_phone_message(flag_e);
  other->drain_ui_events();
  EXPECT_EQ(by_tap, other_window->events());
  EXPECT_THAT(window->payloads_of("log"), ElementsAre(R"("maqam update: quarter-flats [4]")"));

  // A second tap clears it again.
  ASSERT_TRUE(phone("toggle_flat", {{"pc", 4}}).ok);
  EXPECT_TRUE(engine->get_status().flats.empty());
}

TEST_F(PhoneStateTest, AToggleOutsideTheOctaveOrNotANumberIsRefused) {
  for (const json& args : {json{{"pc", 12}}, json{{"pc", -1}}, json{{"pc", "4"}}, json{{"pc", 4.5}},
                           json::object(), json{{"pitch", 4}}}) {
    const CommandReply reply = phone("toggle_flat", args);
    EXPECT_FALSE(reply.ok) << args;
    EXPECT_FALSE(reply.error.empty()) << args;
  }
  EXPECT_TRUE(engine->get_status().flats.empty());
}

// The window's other commands are not a phone's: refused, nothing changed.
TEST_F(PhoneStateTest, NothingElseOfTheWindowIsWithinAPhonesReach) {
  const Status status_before = engine->get_status();
  const auto settings_before = engine->get_settings();
  const std::vector<std::pair<const char*, json>> calls = {
      {"select_keyboard", {{"name", "Yamaha"}}},
      {"set_settings", {{"output_mode", "mts"}, {"flat_cents", 30}}},
      {"get_settings", json::object()},
      {"set_phone_page", {{"on", false}}},
      {"get_phone_page", json::object()},
      {"new_phone_key", json::object()},
      {"save_maqam", CAIRO_RAST},
      {"delete_maqam", {{"name", "rast"}}},
      {"import_scala", {{"name", "x"}, {"scl", "!\nx\n 12\n"}, {"kbm", nullptr}}},
      {"check_update", json::object()},
      {"get_status", json::object()},
  };
  for (const auto& [command, args] : calls) {
    const CommandReply reply = phone(command, args);
    EXPECT_FALSE(reply.ok) << command;
  }
  EXPECT_EQ(engine->get_status(), status_before);
  EXPECT_EQ(engine->get_settings(), settings_before);
  EXPECT_EQ(engine->get_maqams().size(), MAQAM_PRESETS.size());
}

}  // namespace
}  // namespace kvd
