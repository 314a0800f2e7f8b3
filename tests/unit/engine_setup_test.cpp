/*
 * Starts engines through engine_setup with a fake clock and emitter and checks how start-up wires
 * them together. HeldThreads keeps the worker bodies, so a test decides which worker runs and
 * when, on its own thread, and UI events stay queued until drain_ui_events hands them to the
 * recording emitter. The settings and maqam tests start an engine on a store over a scratch file,
 * change something with run_command, flush the store and compare the file. The PhoneIntake tests
 * use the interface phone sessions call, once from several threads, and a death test covers a
 * refused thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <system_error>
#include <thread>

#include "app/engine_setup.hpp"
#include "fakes.hpp"
#include "midi_fakes.hpp"
#include "scratch_folder.hpp"

namespace kvd {
namespace {

using testing::EngineProbe;

using namespace kvd::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Compared as whole text, so the order of the keys and the missing spaces count too.
const std::string INITIAL_STATUS =
    R"({"keyboard":null,"keyboards_available":[],"output":null,"output_error":null,)"
    R"("iphone":null,"android_connected":false,"flats":[],"transpose":0})";

// Keeps each thread body instead of running it, so that a test sees the order
// in which engine start-up starts them and can run one by hand.
struct HeldThreads {
  // names[i] belongs to bodies[i]: the starter appends to both lists, in the order of the start
  // calls.
  std::vector<std::string> names;
  std::vector<std::function<void()>> bodies;

  // The lambda keeps a pointer to this object, which must therefore outlive the options it goes
  // into and stay where it is. Returning success makes start-up go on as if the thread were
  // running.
  ThreadStarter starter() {
    return [this](std::string_view what, std::function<void()> body) -> Result<void> {
      names.emplace_back(what);
      bodies.push_back(std::move(body));
      return {};
    };
  }
  // Runs the body on the calling thread and comes back when it ends, so the worker needs something
  // that ends it, such as a browser that closes or a pause that stops it. FAIL leaves only this
  // function: after an unknown name the calling test still goes on.
  void run(std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return bodies[i]();
    }
    FAIL() << "no thread " << name;
  }
};

// A browser that reports one resolved service and then closes.
class OneServiceBrowser final : public MdnsBrowser {
 public:
  Result<void> browse(std::string_view) override { return {}; }
  std::optional<MdnsEvent> next_event(std::optional<std::chrono::milliseconds>) override {
    // The empty result closes the stream, which lets the discovery worker return and threads.run
    // come back. The wait asked for is ignored.
    if (done_) return std::nullopt;
    done_ = true;
    return MdnsEvent{MdnsEvent::Kind::ServiceResolved,
                     "Studio iPhone._apple-midi._udp.local.",
                     {net::Ipv4Address{0x0A000002}},
                     5004};
  }

 private:
  bool done_ = false;
};

// Engines started in one test share these members: they emit into one emitter and add their
// threads to one list, where run picks the first of a given name.
struct EngineSetupTest : ::testing::Test {
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  EngineRegistry registry;
  HeldThreads threads;

  EngineOptions options() {
    EngineOptions o;
    o.clock = clock;
    o.start_thread = threads.starter();
    o.discovery.create_browser = [] {
      // Each call makes a new browser with its own done_ flag, so an engine started later gets the
      // service reported as well.
      return MdnsBrowserResult{std::make_unique<OneServiceBrowser>()};
    };
    // Gives the same answer for whatever variable is asked, so the outcome does not hang on the
    // environment of the machine running the tests.
    o.discovery.local_sources.environment = [](const char*) {
      return std::optional<std::string>("");
    };
    return o;
  }
};

// With the publisher's body held, draining by hand brings out what it would have emitted. Matching
// the whole event list also shows that start-up queued one status and nothing else.
TEST_F(EngineSetupTest, StartsTheFourWorkersInOrderThenPublishesAndRegisters) {
  auto engine = engine_setup(emitter, registry, options());
  EXPECT_THAT(threads.names, ElementsAre("UI publisher", "virtual port worker", "iPhone discovery",
                                         "Android link", "keyboard worker"));
  // Nothing ran yet: the first status shows the initial record.
  engine->drain_ui_events();
  EXPECT_THAT(emitter->events(), ElementsAre(Emitted{"status", INITIAL_STATUS}));
  EXPECT_EQ(registry.get(), engine);
  EXPECT_EQ(EngineProbe::clock(*engine), clock);
  EXPECT_EQ(EngineProbe::window(*engine), emitter);
}

// The second call still returns an engine of its own; the registry just does not take it. Tests
// that start several engines and send them commands therefore need a registry for each.
TEST_F(EngineSetupTest, AnEngineRegisteredBeforeStays) {
  auto first = engine_setup(emitter, registry, options());
  auto second = engine_setup(emitter, registry, options());
  EXPECT_NE(first, second);
  EXPECT_EQ(registry.get(), first);
}

TEST_F(EngineSetupTest, PortAndKeyboardThreadsRunTheirWorkersOnTheEngine) {
  auto o = options();
  auto driver = std::make_shared<FakeDriver>(std::deque<std::string>{});
  auto inputs = std::make_shared<FakeKeyboardPorts>();
  inputs->ports = {{"USB Keyboard", "usb:0"}};
  RecordingPause one_scan(0);
  // The port worker keeps watching an open port; here it ends at its first wait.
  RecordingPause port_up(0);
  o.port_worker.pause = port_up.pause();
  o.port_driver = driver;
  o.keyboard_ports = inputs;
  o.keyboard.pause = one_scan.pause();
  auto engine = engine_setup(emitter, registry, std::move(o));

  // run returns only when the worker has ended, so the status can be read at once, with no waiting
  // for another thread.
  threads.run("virtual port worker");
  EXPECT_EQ(driver->opened_name, "Korvanda");
  EXPECT_EQ(engine->get_status().output, "Korvanda");
  threads.run("keyboard worker");
  EXPECT_EQ(engine->get_status().keyboard, "USB Keyboard");
}

TEST_F(EngineSetupTest, DiscoveryThreadStartsSessionsThatReachTheEngine) {
  auto o = options();
  std::vector<SessionStart> sessions;
  // Sessions are only recorded here, so no phone is contacted and the test plays the session's
  // part itself through the phone intake it was handed.
  o.discovery.start_session = [&](SessionStart s) { sessions.push_back(std::move(s)); };
  auto engine = engine_setup(emitter, registry, std::move(o));
  // Takes away what start-up queued, so that the log line checked below can only come from the
  // discovery worker.
  engine->drain_ui_events();
  emitter->clear();
  threads.run("iPhone discovery");
  ASSERT_EQ(sessions.size(), 1u);
  engine->drain_ui_events();
  EXPECT_THAT(emitter->payloads_of("log"),
              ElementsAre(R"("found 'Studio iPhone' at 10.0.0.2:5004 - connecting...")"));

  const auto& c = sessions[0].phone;
  c->iphone_session("Studio iPhone", true);
  EXPECT_EQ(engine->get_status().iphone, "Studio iPhone");
  // Controller 20 carries twice the pitch class: value 8 flags pitch class 4, which is E.
  const std::vector<std::uint8_t> flag_e{0xB0, 20, 8};
  c->handle_phone_message(flag_e);
  EXPECT_EQ(engine->get_status().flats, PitchClassSet::of({4}));
}

// The settings file read at start, the command line over it, each change
// written back through the store.
struct EngineSetupSettingsTest : EngineSetupTest {
  // Must stay declared before file: members are initialised in order, and the path is built from
  // this folder.
  ScratchFolder scratch;
  std::filesystem::path file = scratch / "korvanda" / "settings.json";

  // The registry comes from the caller because a registry keeps its first engine: with a shared
  // one, commands would go on reaching the engine of an earlier case.
  std::shared_ptr<Engine> start(const std::shared_ptr<SettingsStore>& store,
                                const SettingsOverrides& overrides, EngineRegistry& into) {
    auto o = options();
    o.settings = store;
    o.settings_overrides = overrides;
    return engine_setup(emitter, into, std::move(o));
  }
};

// In the last case the file holds mts and 30 and the command line gives mpe and 70, so the run
// starts at mpe and 70. Choosing single then writes single and 30, not 70, while the run itself
// goes on with single and 70.
TEST_F(EngineSetupSettingsTest, TheCommandLineLastsTheRunAndAChangeSavesOnlyItself) {
  const std::string saved = R"({"output_mode":"mts","flat_cents":30})";
  struct Case {
    SettingsOverrides overrides;
    SoundSettings at_start;
    const char* command;
    nlohmann::json args;
    const char* after_change;  // the file once the window made its change
  };
  const nlohmann::json depth_45 = {{"cents", 45}};
  const nlohmann::json mode_single = {{"mode", "single"}};
  const Case cases[] = {
      {{},
       {OutputMode::Mts, 30},
       "set_flat_depth",
       depth_45,
       R"({"output_mode":"mts","flat_cents":45})"},
      {{OutputMode::Mpe, std::nullopt},
       {OutputMode::Mpe, 30},
       "set_flat_depth",
       depth_45,
       R"({"output_mode":"mts","flat_cents":45})"},
      {{std::nullopt, 70},
       {OutputMode::Mts, 70},
       "set_flat_depth",
       depth_45,
       R"({"output_mode":"mts","flat_cents":45})"},
      {{OutputMode::Single, 5},
       {OutputMode::Single, 5},
       "set_flat_depth",
       depth_45,
       R"({"output_mode":"mts","flat_cents":45})"},
      {{std::nullopt, 70},
       {OutputMode::Mts, 70},
       "set_output_mode",
       mode_single,
       R"({"output_mode":"single","flat_cents":30})"},
      {{OutputMode::Mpe, 70},
       {OutputMode::Mpe, 70},
       "set_output_mode",
       mode_single,
       R"({"output_mode":"single","flat_cents":30})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump() + " after " + c.after_change);
    std::filesystem::create_directories(file.parent_path());
    // The case before has changed the file, so each one starts by putting the saved text back.
    put_file(file, saved);
    emitter->clear();
    auto store = std::make_shared<SettingsStore>(file);
    EngineRegistry fresh;
    auto engine = start(store, c.overrides, fresh);
    EXPECT_EQ(engine->get_settings(), c.at_start);
    // Flushed before the file is read, so that a write caused by start-up would show here instead
    // of landing after the check.
    store->flush();
    EXPECT_EQ(file_bytes(file), saved) << "the command line's settings are not kept";
    engine->drain_ui_events();
    // A readable file is no news for the window: neither a log line nor a settings event comes
    // from start-up.
    EXPECT_THAT(emitter->payloads_of("log"), IsEmpty());
    EXPECT_THAT(emitter->payloads_of("settings"), IsEmpty());

    const CommandReply reply = run_command(fresh, c.command, c.args);
    ASSERT_TRUE(reply.ok) << reply.error;
    store->flush();
    EXPECT_EQ(file_bytes(file), c.after_change);
    // The run goes on with what the command line set beside the change.
    SoundSettings now = c.at_start;
    if (std::string(c.command) == "set_flat_depth")
      now.flat_cents = 45;
    else
      now.output_mode = OutputMode::Single;
    EXPECT_EQ(engine->get_settings(), now);
  }
}

// One bad value discards the whole file. The mode mpe is valid, but 150 is above 99, so both
// settings start at their defaults.
TEST_F(EngineSetupSettingsTest, ADamagedFileIsOneLineInTheWindowsLogAndKeptUntilAChange) {
  std::filesystem::create_directories(file.parent_path());
  put_file(file, R"({"output_mode":"mpe","flat_cents":150})");
  auto store = std::make_shared<SettingsStore>(file);
  auto engine = start(store, {}, registry);
  EXPECT_EQ(engine->get_settings(), SoundSettings{});
  engine->drain_ui_events();
  // Payloads are JSON text, so the expected line is dumped as a JSON string too, which escapes
  // characters of the path in the same way.
  EXPECT_THAT(emitter->payloads_of("log"),
              ElementsAre(nlohmann::json("settings file " + path_to_utf8(file) +
                                         " is damaged (flat_cents is not a whole number from 1 to "
                                         "99) - using the default settings")
                              .dump()));
  // A flush with no change before it must not write the defaults over the damaged file.
  store->flush();
  EXPECT_EQ(file_bytes(file), R"({"output_mode":"mpe","flat_cents":150})");

  ASSERT_TRUE(run_command(registry, "set_output_mode", {{"mode", "mts"}}).ok);
  store->flush();
  // The change is saved on top of the defaults: 50 is the default depth, and nothing of the
  // damaged file comes back.
  EXPECT_EQ(file_bytes(file), R"({"output_mode":"mts","flat_cents":50})");
}

// The player's maqams read at start and every change written back: what was
// saved in one run is there in the next.
struct EngineSetupMaqamsTest : EngineSetupTest {
  // Declared before file, which is built from it.
  ScratchFolder scratch;
  std::filesystem::path file = scratch / "korvanda" / "maqams.json";

  std::shared_ptr<Engine> start(const std::shared_ptr<MaqamStore>& store, EngineRegistry& into) {
    auto o = options();
    o.maqams = store;
    return engine_setup(emitter, into, std::move(o));
  }
  // The tables have twelve entries, one per pitch class from C. Only B flat (10) in the natural
  // table and E (4) in the flat table differ from zero, and E is also the one flat set.
  static nlohmann::json record(const char* name, double e_flat) {
    return {{"name", name},
            {"flats", {4}},
            {"natural", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -10, 0}},
            {"flat", {0, 0, 0, 0, e_flat, 0, 0, 0, 0, 0, 0, 0}}};
  }
  // Leaves out the built-in maqams and keeps the engine's order, so tests can check the order of
  // the player's own.
  std::vector<std::string> own_names(Engine& engine) {
    std::vector<std::string> names;
    for (const ListedMaqam& m : engine.get_maqams()) {
      if (!m.builtin) names.push_back(m.maqam.name);
    }
    return names;
  }
};

// The inner block stands for the first run. Its store is flushed there, and the second store then
// has nothing but the file to learn the maqams from.
TEST_F(EngineSetupMaqamsTest, TheMaqamsSavedInOneRunAreThereInTheNext) {
  {
    auto store = std::make_shared<MaqamStore>(file);
    EngineRegistry first;
    auto engine = start(store, first);
    EXPECT_THAT(own_names(*engine), IsEmpty());
    ASSERT_EQ(run_command(first, "save_maqam", record("Cairo", -58)).result, true);
    ASSERT_EQ(run_command(first, "save_maqam", record("Levant", -30)).result, true);
    // Saving under a name already taken replaces that maqam in its place: Cairo stays before
    // Levant, now with -60 for its E.
    ASSERT_EQ(run_command(first, "save_maqam", record("Cairo", -60)).result, true);
    store->flush();
  }
  auto store = std::make_shared<MaqamStore>(file);
  EngineRegistry second;
  auto engine = start(store, second);
  EXPECT_THAT(own_names(*engine), ElementsAre("Cairo", "Levant"));
  // Index 6 is Cairo, the first maqam after the built-in ones; -60 shows that the later save was
  // kept.
  EXPECT_EQ(engine->get_maqams()[6].maqam.flat[4], -60.0);
  ASSERT_EQ(run_command(second, "delete_maqam", {{"name", "Cairo"}}).result, true);
  store->flush();
  const LoadedMaqams kept = read_maqams_file(file);
  ASSERT_EQ(kept.maqams.size(), 1u);
  EXPECT_EQ(kept.maqams[0].name, "Levant");
  // Both runs share the emitter, but the first engine was never drained, so the lines for its
  // saves do not appear here.
  engine->drain_ui_events();
  EXPECT_THAT(emitter->payloads_of("log"), ElementsAre(R"("maqam deleted: Cairo")"));
}

// The expected line is the problem read_maqams_file itself reports, so the test does not depend on
// its wording.
TEST_F(EngineSetupMaqamsTest, ADamagedFileIsOneLineInTheWindowsLogAndKeptUntilASave) {
  std::filesystem::create_directories(file.parent_path());
  const std::string damaged = R"({"maqams":[{"name":"rast"}]})";
  put_file(file, damaged);
  auto store = std::make_shared<MaqamStore>(file);
  auto engine = start(store, registry);
  EXPECT_THAT(own_names(*engine), IsEmpty());
  engine->drain_ui_events();
  EXPECT_THAT(emitter->payloads_of("log"),
              ElementsAre(nlohmann::json(*read_maqams_file(file).problem).dump()));
  // A settings change must not cause a write of the maqams file, which still holds the damaged
  // text after the flush.
  ASSERT_TRUE(run_command(registry, "set_flat_depth", {{"cents", 30}}).ok);
  store->flush();
  EXPECT_EQ(file_bytes(file), damaged);

  // The first save replaces the damaged file as a whole: it can be read again and holds just the
  // new maqam.
  ASSERT_EQ(run_command(registry, "save_maqam", record("Cairo", -58)).result, true);
  store->flush();
  const LoadedMaqams kept = read_maqams_file(file);
  EXPECT_EQ(kept.problem, std::nullopt);
  ASSERT_EQ(kept.maqams.size(), 1u);
  EXPECT_EQ(kept.maqams[0].name, "Cairo");
}

// Each change gives exactly two events, the log line first and then the status, which already
// shows the new state.
TEST(PhoneIntake, ConnectionSetsTheIphoneLogsThenPublishes) {
  EngineFixture fix;
  std::shared_ptr<PhoneIntake> phone = fix.engine;
  phone->iphone_session("Studio iPhone", true);
  auto status = fix.engine->get_status();
  EXPECT_EQ(status.iphone, "Studio iPhone");
  const auto connected = fix.events();
  ASSERT_EQ(connected.size(), 2u);
  // The j delimiter is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string early.
  EXPECT_EQ(connected[0], (Emitted{"log", R"j("iPhone 'Studio iPhone' CONNECTED (wireless)")j"}));
  EXPECT_EQ(connected[1].event, "status");
  EXPECT_THAT(connected[1].payload, ::testing::HasSubstr(R"("iphone":"Studio iPhone")"));

  fix.clear_events();
  phone->iphone_session("Studio iPhone", false);
  EXPECT_EQ(fix.engine->get_status().iphone, std::nullopt);
  const auto ended = fix.events();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0], (Emitted{"log", R"("iPhone 'Studio iPhone' disconnected")"}));
  EXPECT_THAT(ended[1].payload, ::testing::HasSubstr(R"("iphone":null)"));
}

TEST(PhoneIntake, LogAndMidiReachTheWindowAndThePhoneIntake) {
  EngineFixture fix;
  std::shared_ptr<PhoneIntake> phone = fix.engine;
  phone->log_line("no free local UDP ports for AppleMIDI");
  EXPECT_THAT(fix.events(),
              ElementsAre(Emitted{"log", R"("no free local UDP ports for AppleMIDI")"}));
  // Controllers 101 and 100 select registered parameter 0, 2 (coarse tuning) and controller 6 sets
  // it. 64 is the centre, so 66 is a transpose of +2. The order matters: the value applies to the
  // parameter selected before it.
  for (const auto& m : {std::vector<std::uint8_t>{0xB0, 101, 0}, {0xB0, 100, 2}, {0xB0, 6, 66}}) {
    phone->handle_phone_message(m);
  }
  EXPECT_EQ(fix.control().transpose, 2);
  EXPECT_THAT(fix.port->messages(), IsEmpty());  // nothing a phone sends reaches the DAW
}

// Sessions call the phone intake from threads of their own, all at once. (Few
// enough calls that the UI queue holds every event until it is drained: seven
// a round, a flag's tuning among them.)
TEST(PhoneIntake, SafeFromSeveralSessionThreads) {
  // Four threads of 36 rounds with seven events each make 1008 events, which the queue must hold
  // at once because nothing drains it until the threads have ended.
  EngineFixture fix;
  std::shared_ptr<PhoneIntake> phone = fix.engine;
  std::vector<std::thread> sessions;
  for (int t = 0; t < 4; ++t) {
    // The thread holds its own share of the engine, and t is copied because the loop goes on
    // changing it.
    sessions.emplace_back([phone, t] {
      const std::string name = "iPhone " + std::to_string(t);
      for (int i = 0; i < 36; ++i) {
        phone->iphone_session(name, true);
        // Goes through the pitch classes 0 to 11 three times, as the values 0, 2, up to 22.
        const std::vector<std::uint8_t> flag{0xB0, 20, static_cast<std::uint8_t>(2 * (i % 12))};
        phone->handle_phone_message(flag);
        phone->iphone_session(name, false);
      }
    });
  }
  for (auto& s : sessions) s.join();
  // Each thread's last call is a disconnect, so however the calls interleave, no phone may be left
  // in the status.
  EXPECT_EQ(fix.engine->get_status().iphone, std::nullopt);
  int connected = 0;
  int disconnected = 0;
  for (const auto& line : fix.payloads_of("log")) {
    connected += line.find("CONNECTED (wireless)") != std::string::npos;
    disconnected += line.find("' disconnected") != std::string::npos;
  }
  // 4 threads times 36 rounds is 144 of each line.
  EXPECT_EQ(connected, 144);
  EXPECT_EQ(disconnected, 144);
  // Had the queue overflowed, the counts above would say nothing about the threads.
  EXPECT_EQ(EngineProbe::events(*fix.engine).dropped(), 0u);
}

// The starter refuses with the error text of a system out of threads and never runs a body. UI
// publisher is the first thread start-up asks for, so its name is the one in the message.
void start_with_threads_refused() {
  EngineRegistry registry;
  EngineOptions o;
  o.port_driver = std::make_shared<FakeDriver>(std::deque<std::string>{});
  o.keyboard_ports = std::make_shared<FakeKeyboardPorts>();
  o.discovery.create_browser = [] { return MdnsBrowserResult{Failure{"none"}}; };
  o.start_thread = [](std::string_view, std::function<void()>) -> Result<void> {
    return Failure{
        std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what()};
  };
  engine_setup(std::make_shared<RecordingEmitter>(), registry, std::move(o));
}

TEST(EngineSetupDeathTest, AThreadThatCannotBeStartedEndsTheProgram) {
  // This style runs the test anew in a fresh child process instead of only forking, which matters
  // in a program whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(start_with_threads_refused(), "cannot start a thread for UI publisher");
}

}  // namespace
}  // namespace kvd
