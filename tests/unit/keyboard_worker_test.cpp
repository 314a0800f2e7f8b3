/*
 * Drives a keyboard scanner, and the worker loop that repeats its scans, against fake MIDI inputs
 * and a real engine. A test sets the fake's port list, runs a scan, then reads the outcome in
 * three places: the ids the fake saw opened and closed, the log and status events the engine
 * emitted, and the MIDI bytes that reached the virtual port. Scanner tests call scan() on their
 * own thread, so each step is exact. Worker tests either count scans with a recorded pause or run
 * the loop on a second thread and poll for the result. Connecting emits events and may send MIDI,
 * so tests clear both records before the step they measure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/midi_message.hpp"
#include "engine/status_json.hpp"
#include "engine/window_commands.hpp"
#include "midi/keyboard_worker.hpp"
#include "midi_fakes.hpp"

namespace kvd {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using ::testing::ElementsAre;
using testing::EngineFixture;
using testing::FakeKeyboardPorts;
using ::testing::IsEmpty;
using testing::RecordingPause;

// The second member is the id that the opened and closed lists record. The third is left at its
// default, which lets these ports be picked without a user choice.
const PortEntry YAMAHA{"Yamaha P-125", "20:0"};
const PortEntry LAUNCHKEY{"LAUNCHKEY 49 MIDI", "24:0"};
const PortEntry BOX_ONE{"Box One", "28:0"};
const PortEntry BOX_TWO{"Box Two", "32:0"};
const PortEntry OWN_PORT{"Korvanda:Korvanda", "Korvanda:Korvanda"};

// Members are built in the order written and destroyed in reverse, so the scanner goes first,
// while the engine, the inputs and the virtual port it was given are still alive. The constructor
// empties the port list, so a scan sees just the ports a test sets.
struct ScanFixture {
  ScanFixture() { inputs->ports = {}; }
  EngineFixture fix;
  std::shared_ptr<FakeKeyboardPorts> inputs = std::make_shared<FakeKeyboardPorts>();
  KeyboardScanner scanner{fix.engine, fix.engine, inputs, fix.virtual_port};

  std::vector<std::string> logs() { return fix.payloads_of("log"); }
  Status status() const { return fix.engine->get_status(); }
  bool connected() const { return scanner.connected(); }
  // Read without the log's mutex, because here scan() runs on the test's own thread. Tests that
  // run the worker on another thread take the lock first.
  std::vector<std::string> opened() const { return inputs->log->opened; }
  std::vector<std::string> closed() const { return inputs->log->closed; }
};

TEST(KeyboardScan, TheOnlyKeyboardIsConnectedAtTheFirstScan) {
  ScanFixture f;
  // The own port is excluded, which leaves one candidate. It is taken although "Box One" contains
  // no preferred word.
  f.inputs->ports = {BOX_ONE, OWN_PORT};
  f.scanner.scan();
  EXPECT_THAT(f.opened(), ElementsAre("28:0"));
  // Payloads are JSON text, so an expected log line carries its own quotes.
  EXPECT_THAT(f.logs(), ElementsAre("\"keyboard connected: Box One\""));
  EXPECT_EQ(f.status().keyboard, "Box One");
  EXPECT_THAT(f.status().keyboards_available, ElementsAre("Box One"));
  // The connection is published, then the scan publishes once more.
  const auto events = f.fix.events();
  // One log line and two status events. The log line comes first, since the next two checks find a
  // status at 1 and 2.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].event, "status");
  EXPECT_EQ(events[2].event, "status");
  EXPECT_EQ(events[2].payload, status_json(f.status()));

  // A connected keyboard's later scans only watch the list.
  f.fix.clear_events();
  f.scanner.scan();
  EXPECT_THAT(f.fix.events(), IsEmpty());
  EXPECT_THAT(f.opened(), ElementsAre("28:0"));
}

TEST(KeyboardScan, APreferredWordPicksAmongSeveral) {
  ScanFixture f;
  // The Launchkey is listed second, so picking it shows that the order of the preferred words
  // outranks the order of the list.
  f.inputs->ports = {YAMAHA, LAUNCHKEY};
  f.scanner.scan();
  EXPECT_EQ(f.status().keyboard, "LAUNCHKEY 49 MIDI");
  EXPECT_THAT(f.status().keyboards_available, ElementsAre("Yamaha P-125", "LAUNCHKEY 49 MIDI"));
}

TEST(KeyboardScan, WithoutAPreferredWordNothingIsConnectedAndEveryScanPublishes) {
  ScanFixture f;
  f.inputs->ports = {BOX_ONE, BOX_TWO};
  f.scanner.scan();
  f.scanner.scan();
  EXPECT_FALSE(f.connected());
  EXPECT_THAT(f.logs(), IsEmpty());
  EXPECT_THAT(f.status().keyboards_available, ElementsAre("Box One", "Box Two"));
  // Two scans, two status events: with nothing connected a scan publishes even if the list is the
  // same, unlike a scan with a keyboard connected.
  EXPECT_EQ(f.fix.payloads_of("status").size(), 2u);
}

TEST(KeyboardScan, ABusyKeyboardIsReportedEveryScanUntilItIsFree) {
  ScanFixture f;
  f.inputs->ports = {YAMAHA};
  // Busy ports are named by id. The port stays listed but fails to open, so each scan tries again
  // and logs again until the set is cleared.
  f.inputs->busy = {"20:0"};
  f.scanner.scan();
  f.scanner.scan();
  f.inputs->busy.clear();
  f.scanner.scan();
  const std::string held =
      "\"keyboard 'Yamaha P-125' is held by another program (a DAW?) - waiting\"";
  EXPECT_THAT(f.logs(), ElementsAre(held, held, "\"keyboard connected: Yamaha P-125\""));
}

TEST(KeyboardScan, APortGoneBetweenTheTwoListingsIsSilentlySkipped) {
  ScanFixture f;
  f.inputs->ports = {YAMAHA};
  // Queues one answer per listing: the first still shows the Yamaha, the second is empty. The port
  // is chosen from the first and has vanished by the second, which must not be reported as a busy
  // keyboard.
  f.inputs->then_list({YAMAHA});
  f.inputs->then_list({});
  f.scanner.scan();
  EXPECT_FALSE(f.connected());
  EXPECT_THAT(f.logs(), IsEmpty());
  EXPECT_EQ(f.fix.payloads_of("status").size(), 1u);
}

TEST(KeyboardScan, AChangedListDropsTheKeyboardAndChoosesAgainInTheSameScan) {
  ScanFixture f;
  f.inputs->ports = {YAMAHA, BOX_ONE};
  f.scanner.scan();
  ASSERT_EQ(f.status().keyboard, "Yamaha P-125");
  f.inputs->ports = {BOX_ONE};  // the Yamaha was unplugged
  f.scanner.scan();
  EXPECT_THAT(f.closed(), ElementsAre("20:0"));
  EXPECT_THAT(f.logs(), ElementsAre("\"keyboard connected: Yamaha P-125\"",
                                    "\"MIDI ports changed - reconnecting the keyboard...\"",
                                    "\"keyboard connected: Box One\""));
  EXPECT_EQ(f.status().keyboard, "Box One");
}

TEST(KeyboardScan, AnotherPortComingAndGoingLeavesTheKeyboardConnected) {
  ScanFixture f;
  f.inputs->ports = {BOX_ONE};
  f.scanner.scan();
  f.inputs->last->play({0x90, 60, 100});
  f.fix.clear_events();
  // With Box Two added, a fresh choice would find two candidates without a preferred word and pick
  // nothing. Box One stays connected because a keyboard that is still listed is kept, not chosen
  // again.
  for (const auto& ports : {std::vector<PortEntry>{BOX_ONE, BOX_TWO}, {BOX_ONE}}) {
    f.inputs->ports = ports;
    f.scanner.scan();
    EXPECT_TRUE(f.connected());
    EXPECT_EQ(f.status().keyboard, "Box One");
    EXPECT_EQ(f.status().keyboards_available.size(), ports.size());
  }
  EXPECT_THAT(f.closed(), IsEmpty());
  EXPECT_THAT(f.opened(), ElementsAre("28:0"));
  // No line: the connection did not change. Each new list is shown.
  EXPECT_THAT(f.logs(), IsEmpty());
  EXPECT_EQ(f.fix.payloads_of("status").size(), 2u);
  // A key released after the change still ends its note.
  f.fix.port->sent.clear();
  // Plays through the connection opened at the first scan, which shows that its delivery still
  // reaches the engine after two list changes.
  f.inputs->last->play({0x80, 60, 0});
  EXPECT_THAT(f.fix.port->messages(), ElementsAre(Bytes{0x80, 60, 0}));
}

// Whatever lets the keyboard go, the notes it holds end at the DAW, once, and
// only after its connection was closed.
struct LetGoCase {
  // Also becomes the suffix of the generated test name, so it must be unique and use just letters,
  // digits and underscores.
  const char* name;
  std::function<void(ScanFixture&)> let_go;
  std::vector<std::string> lines_after;  // log lines the change adds
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const LetGoCase& c, std::ostream* os) { *os << c.name; }

class KeyboardLetGo : public ::testing::TestWithParam<LetGoCase> {};

TEST_P(KeyboardLetGo, EndsTheNotesItHoldsOnceAfterClosingIt) {
  ScanFixture f;
  f.inputs->ports = {YAMAHA, BOX_ONE};
  f.scanner.scan();
  ASSERT_EQ(f.status().keyboard, "Yamaha P-125");
  f.inputs->last->play({0x90, 60, 100});
  f.inputs->last->play({0x90, 64, 90});
  // Controller 64 is the sustain pedal, here pressed. Letting the keyboard go must release it too,
  // or the DAW would go on sustaining.
  f.inputs->last->play({0xB0, 64, 127});
  f.fix.port->sent.clear();
  f.fix.clear_events();
  // The port's messages as they stand when the connection closes.
  std::size_t sent_at_close = SIZE_MAX;
  f.inputs->log->on_close = [&] { sent_at_close = f.fix.port->messages().size(); };

  GetParam().let_go(f);
  f.scanner.scan();
  // The scan before this one already swaps the keyboards. This one must add nothing, so an ending
  // sent twice would show up in the exact message list below.
  f.scanner.scan();
  EXPECT_THAT(f.closed(), ElementsAre("20:0"));
  // Zero means no ending had been sent when the connection closed. SIZE_MAX would mean the hook
  // had not run.
  EXPECT_EQ(sent_at_close, 0u);
  EXPECT_THAT(f.fix.port->messages(),
              ElementsAre(Bytes{0x80, 60, 0}, Bytes{0x80, 64, 0}, Bytes{0xB0, 64, 0}));
  const ControlState c = f.fix.control();
  // The engine's own record of sounding notes must be empty as well, not just the DAW's view of
  // them.
  EXPECT_FALSE(c.voicing.note_of(60) || c.voicing.note_of(64));
  EXPECT_EQ(f.logs(), GetParam().lines_after);
}

const std::string CHANGED = "\"MIDI ports changed - reconnecting the keyboard...\"";

// The CHANGED line appears when the list changes or the connection dies. A user's choice leaves
// the list as it was, so that case expects just the new connection's line.
INSTANTIATE_TEST_SUITE_P(
    Scan, KeyboardLetGo,
    ::testing::Values(LetGoCase{"unplugged",
                                [](ScanFixture& f) { f.inputs->ports = {BOX_ONE}; },
                                {CHANGED, "\"keyboard connected: Box One\""}},
                      LetGoCase{"replaced_by_another_port_of_its_name",
                                [](ScanFixture& f) {
                                  // Same name, new id: ports are told apart by id, so 20:0 counts
                                  // as unplugged and 36:0 is opened in its place.
                                  f.inputs->ports = {{"Yamaha P-125", "36:0"}, BOX_ONE};
                                },
                                {CHANGED, "\"keyboard connected: Yamaha P-125\""}},
                      LetGoCase{"another_one_chosen",
                                [](ScanFixture& f) { f.fix.engine->select_keyboard("box"); },
                                {"\"keyboard connected: Box One\""}},
                      LetGoCase{"its_connection_lost",
                                [](ScanFixture& f) { f.inputs->last->system_gone = true; },
                                {CHANGED, "\"keyboard connected: Yamaha P-125\""}}),
    [](const ::testing::TestParamInfo<LetGoCase>& info) { return std::string(info.param.name); });

TEST(KeyboardScan, TheLastKeyboardIsLetGoWhenTheScannerEnds) {
  EngineFixture fix;
  auto inputs = std::make_shared<FakeKeyboardPorts>();
  inputs->ports = {YAMAHA};
  {
    // The inner scope ends the scanner while the engine and the fake live on, so the close and the
    // note-off it causes can still be read afterwards.
    KeyboardScanner scanner(fix.engine, fix.engine, inputs, fix.virtual_port);
    scanner.scan();
    inputs->last->play({0x90, 60, 100});
    fix.port->sent.clear();
  }
  EXPECT_THAT(inputs->log->closed, ElementsAre("20:0"));
  EXPECT_THAT(fix.port->messages(), ElementsAre(Bytes{0x80, 60, 0}));
}

TEST(KeyboardScan, AKeyboardLostWithItsMidiSystemIsOpenedAgainUnderTheSameName) {
  // A restarted JACK server lists a source of the same name before any scan
  // saw the list change: the old connection plays nothing any more.
  ScanFixture f;
  f.inputs->ports = {YAMAHA};
  f.scanner.scan();
  // The port list stays identical, so the loss can be noticed just by asking the connection
  // itself. Comparing lists would keep a dead keyboard.
  f.inputs->last->system_gone = true;
  f.scanner.scan();
  EXPECT_THAT(f.opened(), ElementsAre("20:0", "20:0"));
  EXPECT_THAT(f.closed(), ElementsAre("20:0"));
  EXPECT_THAT(f.logs(), ElementsAre("\"keyboard connected: Yamaha P-125\"",
                                    "\"MIDI ports changed - reconnecting the keyboard...\"",
                                    "\"keyboard connected: Yamaha P-125\""));
  EXPECT_EQ(f.status().keyboard, "Yamaha P-125");
}

TEST(KeyboardScan, TheFirstKeyboardAppearingIsNoChangeWorthALine) {
  ScanFixture f;
  f.scanner.scan();
  f.inputs->ports = {YAMAHA};
  f.scanner.scan();
  EXPECT_THAT(f.logs(), ElementsAre("\"keyboard connected: Yamaha P-125\""));
}

TEST(KeyboardScan, AChangeWithoutAConnectedKeyboardLogsNothing) {
  ScanFixture f;
  f.inputs->ports = {BOX_ONE, BOX_TWO};
  f.scanner.scan();
  f.inputs->ports = {BOX_TWO, BOX_ONE};  // same names, another order: a change
  f.scanner.scan();
  EXPECT_THAT(f.logs(), IsEmpty());
  EXPECT_THAT(f.status().keyboards_available, ElementsAre("Box Two", "Box One"));
}

TEST(KeyboardScan, ExcludedPortsComingAndGoingAreNoChange) {
  ScanFixture f;
  f.inputs->ports = {YAMAHA};
  f.scanner.scan();
  f.inputs->ports = {OWN_PORT, YAMAHA};
  f.scanner.scan();
  EXPECT_THAT(f.closed(), IsEmpty());
  EXPECT_EQ(f.status().keyboard, "Yamaha P-125");
}

TEST(KeyboardScan, DeliveryDropsClockAndTimeCodeOnly) {
  ScanFixture f;
  f.inputs->ports = {YAMAHA};
  f.scanner.scan();
  f.fix.port->sent.clear();
  // The single note-on yields two messages: a pitch bend to centre, 0x00 + 0x40 * 128 = 8192 in a
  // range of 0 to 16383, and then the note itself.
  for (const Bytes& m : {Bytes{0xF8}, Bytes{0xF1, 0x10}, Bytes{0x90, 60, 100}, Bytes{0xFE},
                         Bytes{0xF0, 0x7E, 0xF7}}) {
    f.inputs->last->play(m);
  }
  // Only the note-on produced DAW output; active sensing and sysex went in
  // and were dropped by translation itself.
  EXPECT_THAT(f.fix.port->messages(), ElementsAre(Bytes{0xE0, 0x00, 0x40}, Bytes{0x90, 60, 100}));
  EXPECT_TRUE(is_filtered_keyboard_message(Bytes{0xF8}));
  EXPECT_TRUE(is_filtered_keyboard_message(Bytes{0xF1, 0x10}));
  EXPECT_FALSE(is_filtered_keyboard_message(Bytes{0xFE}));
  // An empty message has no status byte to look at and counts as not filtered.
  EXPECT_FALSE(is_filtered_keyboard_message(Bytes{}));
}

TEST(SelectKeyboard, ClearsTheCardAtOnceAndTheNextScanSwapsTheKeyboards) {
  ScanFixture f;
  f.inputs->ports = {YAMAHA, LAUNCHKEY};
  f.scanner.scan();
  ASSERT_EQ(f.status().keyboard, "LAUNCHKEY 49 MIDI");
  f.fix.clear_events();

  f.fix.engine->select_keyboard("YAMAHA");
  // The status drops the keyboard before any scan has run, while its connection is still open. The
  // close of 24:0 comes with the next scan.
  EXPECT_EQ(f.status().keyboard, std::nullopt);
  EXPECT_THAT(f.fix.events(), ElementsAre(testing::Emitted{"status", status_json(f.status())}));

  f.scanner.scan();
  EXPECT_THAT(f.closed(), ElementsAre("24:0"));
  EXPECT_EQ(f.status().keyboard, "Yamaha P-125");
  EXPECT_THAT(f.opened(), ElementsAre("24:0", "20:0"));
}

// Inputs whose opening takes long enough for the user to choose another
// keyboard meanwhile.
class SlowOpeningPorts final : public KeyboardPorts {
 public:
  SlowOpeningPorts(std::shared_ptr<FakeKeyboardPorts> real, std::function<void()> while_opening)
      : real_(std::move(real)), while_opening_(std::move(while_opening)) {}
  std::vector<PortEntry> list() override { return real_->list(); }
  KeyboardOpening open(const PortEntry& entry, KeyboardDelivery deliver) override {
    auto c = real_->open(entry, std::move(deliver));
    // The exchange empties the member before the callback runs, so it fires at the first opening
    // and not at later ones. It runs after the real open and before the return, so the scanner
    // receives a connection that the new choice has already outdated.
    if (while_opening_) std::exchange(while_opening_, nullptr)();
    return c;
  }

 private:
  std::shared_ptr<FakeKeyboardPorts> real_;
  std::function<void()> while_opening_;
};

TEST(SelectKeyboard, AChoiceMadeWhileAKeyboardOpensIsNotLost) {
  EngineFixture fix;
  auto fake = std::make_shared<FakeKeyboardPorts>();
  fake->ports = {YAMAHA, LAUNCHKEY};
  auto inputs =
      std::make_shared<SlowOpeningPorts>(fake, [&] { fix.engine->select_keyboard("Yamaha"); });
  KeyboardScanner scanner(fix.engine, fix.engine, inputs, fix.virtual_port);

  scanner.scan();  // opens the Launchkey; the user picks the Yamaha meanwhile
  // The scanner has to look at the choice again once open() returns. The Launchkey is closed
  // without ever being announced, hence no log line, and the Yamaha waits for the next scan.
  EXPECT_FALSE(scanner.connected());
  EXPECT_THAT(fake->log->closed, ElementsAre("24:0"));
  EXPECT_EQ(fix.engine->get_status().keyboard, std::nullopt);
  EXPECT_THAT(fix.payloads_of("log"), IsEmpty());

  scanner.scan();
  EXPECT_EQ(fix.engine->get_status().keyboard, "Yamaha P-125");
  EXPECT_THAT(fake->log->opened, ElementsAre("24:0", "20:0"));
}

TEST(SelectKeyboard, AChoiceMatchingNothingLeavesTheSingleCandidateAlone) {
  ScanFixture f;
  // Made before any port is listed. The choice is remembered and holds back the Yamaha, which
  // would otherwise be taken as the only candidate.
  f.fix.engine->select_keyboard("Launchkey");
  f.inputs->ports = {YAMAHA};
  f.scanner.scan();
  EXPECT_FALSE(f.connected());
  EXPECT_THAT(f.logs(), IsEmpty());
}

TEST(KeyboardWorker, ScansAtOnceThenAfterEveryInterval) {
  EngineFixture fix;
  auto inputs = std::make_shared<FakeKeyboardPorts>();
  // Lets two waits pass and ends the worker at the third: scan, wait, scan, wait, scan, wait. That
  // gives three listings and three recorded waits, and the call returns on the test's own thread.
  RecordingPause pause(2);
  keyboard_worker(fix.engine, fix.engine, inputs, fix.virtual_port, {2000ms, {}, pause.pause()});
  EXPECT_EQ(inputs->listings, 3);
  EXPECT_THAT(pause.waits, ElementsAre(2000ms, 2000ms, 2000ms));
}

class ThrowingPorts final : public KeyboardPorts {
 public:
  std::vector<PortEntry> list() override { throw std::runtime_error("listing broke"); }
  KeyboardOpening open(const PortEntry&, KeyboardDelivery) override {
    return Failure{"never listed"};
  }
};

TEST(KeyboardWorker, ABackendsWordThatTheConnectionMayBeGoneIsLookedAtOnce) {
  EngineFixture fix;
  auto inputs = std::make_shared<FakeKeyboardPorts>();
  inputs->ports = {YAMAHA};
  // Declared after the engine and the inputs it refers to, so on leaving the test, even through a
  // failed ASSERT, the jthread is stopped and joined before they are destroyed. The empty pause
  // leaves the worker to its own wait, which a wake-up or a stop can cut short.
  std::jthread worker([&](std::stop_token stop) {
    keyboard_worker(fix.engine, fix.engine, inputs, fix.virtual_port,
                    {std::chrono::hours(1), stop, {}});
  });
  ASSERT_TRUE(testing::wait_until([&] { return fix.engine->get_status().keyboard.has_value(); }));
  // Set before look_now(), because a scan woken earlier could find the connection healthy and then
  // sleep for the hour.
  inputs->last->system_gone = true;
  inputs->last->look_now();
  // Within the hour's wait: the dead connection is let go and opened again.
  EXPECT_TRUE(testing::wait_until([&] {
    // Taken anew at each poll and released in between, so the worker can record its opening.
    std::lock_guard lock(inputs->log->mutex);
    return inputs->log->opened.size() == 2;
  }));
  worker.request_stop();
}

TEST(KeyboardWorker, AFailingScanIsLoggedAndTheWorkerGoesOn) {
  EngineFixture fix;
  // One wait passes and the second ends the loop, so two scans run and fail. The second log line
  // proves that the first exception did not end the worker.
  RecordingPause pause(1);
  keyboard_worker(fix.engine, fix.engine, std::make_shared<ThrowingPorts>(), fix.virtual_port,
                  {2000ms, {}, pause.pause()});
  EXPECT_THAT(fix.payloads_of("log"), ElementsAre("\"keyboard scan failed: listing broke\"",
                                                  "\"keyboard scan failed: listing broke\""));
}

TEST(KeyboardWorker, AChoiceInTheWindowWakesTheWorkerAndStopEndsIt) {
  EngineFixture fix;
  auto inputs = std::make_shared<FakeKeyboardPorts>();
  inputs->ports = {YAMAHA, LAUNCHKEY};
  std::jthread worker([&](std::stop_token stop) {
    keyboard_worker(fix.engine, fix.engine, inputs, fix.virtual_port,
                    {std::chrono::hours(1), stop, {}});
  });
  ASSERT_TRUE(testing::wait_until([&] { return fix.engine->get_status().keyboard.has_value(); }));
  fix.engine->select_keyboard("yamaha");
  EXPECT_TRUE(
      testing::wait_until([&] { return fix.engine->get_status().keyboard == "Yamaha P-125"; }));
  worker.request_stop();
  // Joining first makes the last close visible: 24:0 closes at the swap, 20:0 when the worker ends
  // and lets its keyboard go.
  worker.join();  // an hour's wait ends at once
  std::lock_guard lock(inputs->log->mutex);
  EXPECT_THAT(inputs->log->closed, ElementsAre("24:0", "20:0"));
}

TEST(WorkerPause, AStopRequestEndsTheWaitAtOnce) {
  std::stop_source stop;
  auto pause = stoppable_pause(stop.get_token());
  std::thread stopper([&] { stop.request_stop(); });
  // False means stopped, true means the full time passed. The result is the same whether the
  // request comes before the wait begins or during it, so the test does not depend on thread
  // timing.
  EXPECT_FALSE(pause(std::chrono::hours(1)));
  stopper.join();
  // Without a token nothing can stop the wait, so it runs its full millisecond and returns true.
  EXPECT_TRUE(stoppable_pause()(1ms));
}

}  // namespace
}  // namespace kvd
