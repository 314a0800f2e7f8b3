/*
 * Runs the port worker on the test's own thread against fake drivers, then compares what reached
 * the port and the UI event stream with what is expected. The worker opens a port, has its set-up
 * sent, and from then on waits through a pause callback. That callback is the tests' lever: it can
 * take the port away, announce a new reader or, by returning false, end the run. The worker
 * therefore has to return before a test can look at the results, and the engine, virtual port and
 * driver are shared between the two.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/status_json.hpp"
#include "engine/translation.hpp"
#include "midi/virtual_port_worker.hpp"
#include "midi_fakes.hpp"

namespace kvd {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using ::testing::ElementsAre;
using testing::Emitted;
using testing::EngineFixture;
using testing::FakeDriver;
using testing::RecordingPause;

// On channel 1, controllers 101 and 100 at zero select the pitch bend sensitivity parameter, then
// 6 and 38 set it to 2 semitones and 0 cents.
const std::vector<Bytes> BEND_RANGE = {
    {0xB0, 0x65, 0x00}, {0xB0, 0x64, 0x00}, {0xB0, 0x06, 0x02}, {0xB0, 0x26, 0x00}};

// The payload is JSON, so the text carries its own quotes. Nothing is escaped here: a text with a
// quote or backslash would not match.
Emitted log_event(const std::string& text) { return {"log", "\"" + text + "\""}; }

// The other fields keep their defaults, so an expected status matches only while the engine's
// other fields are at theirs too.
Status status_with(std::optional<std::string> output, std::optional<std::string> error) {
  Status s;
  s.output = std::move(output);
  s.output_error = std::move(error);
  return s;
}
Emitted status_event(std::optional<std::string> output, std::optional<std::string> error) {
  return {"status", status_json(status_with(std::move(output), std::move(error)))};
}

// The constructor runs the worker to its end, so a test only inspects what is left. Each failure
// text stands for one attempt; once the list is used up, the next attempt opens the port. The
// limit on pauses ends a run in which the port never comes up.
struct WorkerRun {
  explicit WorkerRun(std::deque<std::string> failures, int pauses_allowed = 100)
      : driver(std::make_shared<FakeDriver>(std::move(failures))), pause(pauses_allowed) {
    // A status shows the connections as they are when it leaves; the
    // publisher catches up while the worker waits, as it does in the program.
    pause.each_wait = [this] { fix.engine->drain_ui_events(); };
    // The run ends once the port is up: the worker's next wait only watches it.
    virtual_port_worker(fix.engine, driver, fix.virtual_port,
                        {3000ms, [this, retry = pause.pause()](std::chrono::milliseconds i) {
                           // The port is checked first, so the watching wait never reaches the
                           // recording pause: the recorded waits are retries alone.
                           return !fix.virtual_port->up() && retry(i);
                         }});
  }
  EngineFixture fix{false};
  std::shared_ptr<FakeDriver> driver;
  RecordingPause pause;
};

TEST(VirtualPortWorker, PortUpAtOnceSendsTheBendRangeAndLogsNothing) {
  WorkerRun run({});
  EXPECT_EQ(run.driver->attempts, 1);
  EXPECT_EQ(run.driver->opened_name, "Korvanda");
  EXPECT_TRUE(run.pause.waits.empty());
  EXPECT_EQ(run.driver->port->messages(), BEND_RANGE);
  EXPECT_THAT(run.fix.events(), ElementsAre(status_event("Korvanda", std::nullopt)));

  // The published port is the one keyboard translation now sends through.
  const Bytes key = {0x90, 60, 100};
  run.fix.play(key);
  const auto sent = run.driver->port->messages();
  // Four set-up messages, then the bend that goes ahead of a note in single-channel mode, then the
  // key itself at index 5.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[5], key);
}

// Three equal failures give one log line and one status. Waits fall only between attempts, so four
// attempts make three of them.
TEST(VirtualPortWorker, MissingDriverIsReportedOnceThenTheRecoveryIsLogged) {
  WorkerRun run({"no MIDI system", "no MIDI system", "no MIDI system"});
  EXPECT_EQ(run.driver->attempts, 4);
  EXPECT_THAT(run.pause.waits, ElementsAre(3000ms, 3000ms, 3000ms));
  EXPECT_THAT(run.fix.events(),
              ElementsAre(log_event("virtual port error: no MIDI system - retrying..."),
                          status_event(std::nullopt, "no MIDI system - retrying..."),
                          log_event("virtual port up - output ready"),
                          status_event("Korvanda", std::nullopt)));
  EXPECT_EQ(run.driver->port->messages(), BEND_RANGE);
}

// A text is compared with the one just before it, not with all seen so far: of A, B, B, A, A the
// first, second and fourth are reported, and the sixth attempt opens the port.
TEST(VirtualPortWorker, EachChangeOfTheFailureTextIsReportedAgain) {
  WorkerRun run({"A", "B", "B", "A", "A"});
  EXPECT_THAT(run.fix.payloads_of("log"), ElementsAre("\"virtual port error: A - retrying...\"",
                                                      "\"virtual port error: B - retrying...\"",
                                                      "\"virtual port error: A - retrying...\"",
                                                      "\"virtual port up - output ready\""));
  EXPECT_EQ(run.fix.payloads_of("status").size(), 4u);
}

// Two pauses are granted and the third refused, which makes three attempts; the fourth failure is
// never used. The last error stays in the status after the worker has returned.
TEST(VirtualPortWorker, StopsWhenThePauseSaysSoWithoutAPort) {
  WorkerRun run({"gone", "gone", "gone", "gone"}, 2);
  EXPECT_EQ(run.driver->attempts, 3);
  EXPECT_FALSE(run.fix.engine->get_status().output);
  EXPECT_EQ(run.fix.engine->get_status().output_error, "gone - retrying...");
  EXPECT_FALSE(run.fix.virtual_port->up());
}

class ThrowingDriver final : public VirtualPortDriver {
 public:
  PortAttempt open(const std::string&, PortLostCallback) override {
    throw std::runtime_error("backend blew up");
  }
};

// The one pause granted allows a second attempt that throws the same text, and still a single line
// is logged.
TEST(VirtualPortWorker, AnExceptionFromTheDriverIsAFailedAttempt) {
  EngineFixture fix(false);
  RecordingPause pause(1);
  virtual_port_worker(fix.engine, std::make_shared<ThrowingDriver>(), fix.virtual_port,
                      {3000ms, pause.pause()});
  EXPECT_THAT(fix.payloads_of("log"),
              ElementsAre("\"virtual port error: backend blew up - retrying...\""));
}

// The worker has already returned here, so the loss callback alone must update the status. Its
// text has no retry suffix.
TEST(VirtualPortWorker, ALostPortIsNoLongerShownAsTheOutput) {
  WorkerRun run({});
  run.fix.clear_events();
  run.driver->lost("JACK server stopped");
  EXPECT_THAT(run.fix.events(), ElementsAre(log_event("virtual port lost: JACK server stopped"),
                                            status_event(std::nullopt, "JACK server stopped")));
}

TEST(VirtualPortWorker, APortTakenAwayIsOpenedAgainWithItsSetUpFirst) {
  EngineFixture fix(false);
  // Up, then taken away; the next attempt finds no MIDI system, the one after opens.
  auto driver = std::make_shared<FakeDriver>(std::deque<std::string>{"", "no MIDI system", ""});
  RecordingPause pause(2);
  pause.each_wait = [&] {
    fix.engine->drain_ui_events();
    // This hook runs before the wait is recorded, so the list is empty only during the first wait
    // and the loss strikes once.
    if (pause.waits.empty()) driver->lost("JACK server stopped");
  };
  virtual_port_worker(fix.engine, driver, fix.virtual_port, {3000ms, pause.pause()});

  EXPECT_EQ(driver->attempts, 3);
  // Watching the first port (the watch interval), then at once the second
  // attempt; before the third (the retry interval); watching the third port
  // (where the run ends).
  EXPECT_THAT(pause.waits, ElementsAre(200ms, 3000ms, 200ms));
  EXPECT_THAT(fix.events(),
              ElementsAre(status_event("Korvanda", std::nullopt),
                          log_event("virtual port lost: JACK server stopped"),
                          // Drained after the attempt that follows at once.
                          status_event(std::nullopt, "no MIDI system - retrying..."),
                          log_event("virtual port error: no MIDI system - retrying..."),
                          status_event(std::nullopt, "no MIDI system - retrying..."),
                          log_event("virtual port up - output ready"),
                          status_event("Korvanda", std::nullopt)));
  // Both ports got the set-up; keys go to the new one.
  std::vector<Bytes> expected = BEND_RANGE;
  // Both ports write to the same log, so the set-up shows up twice in a row.
  expected.insert(expected.end(), BEND_RANGE.begin(), BEND_RANGE.end());
  EXPECT_EQ(driver->port->messages(), expected);
  const Bytes key = {0x90, 60, 100};
  fix.play(key);
  EXPECT_EQ(driver->port->messages().back(), key);
}

// A DAW that connects after the port came up has missed the set-up: it gets
// it again, in the output mode of the moment, and keys follow it.
TEST(VirtualPortWorker, ADawConnectingLateGetsTheSetUpOfTheMomentBeforeTheNextKey) {
  EngineFixture fix(false);
  auto driver = std::make_shared<FakeDriver>(std::deque<std::string>{""});
  RecordingPause pause(2);
  // The first wait changes the depth and then clears the log, which leaves only later messages to
  // compare. The second raises the reader flag, and the worker answers with one set-up before the
  // third wait, which is refused.
  pause.each_wait = [&] {
    if (pause.waits.empty()) {
      ASSERT_TRUE(fix.engine->set_flat_depth(30));  // sends the set-up at once
      std::lock_guard lock(driver->port->mutex);
      driver->port->sent.clear();
    } else if (pause.waits.size() == 1) {
      std::lock_guard lock(driver->port->mutex);
      driver->port->new_reader = true;
    }
  };
  virtual_port_worker(fix.engine, driver, fix.virtual_port, {3000ms, pause.pause()});
  fix.play({0x90, 60, 100});
  std::vector<Bytes> expected = BEND_RANGE;
  // The centre bend for a natural C: 0x40 * 128 + 0 = 8192.
  expected.push_back({0xE0, 0x00, 0x40});
  expected.push_back({0x90, 60, 100});
  EXPECT_EQ(driver->port->messages(), expected);
  EXPECT_THAT(pause.waits, ElementsAre(200ms, 200ms, 200ms));
}

// The loss comes in the first wait, the second attempt fails and the next wait is refused, so the
// run ends with no port. The key played then leaves no trace after the first port's set-up.
TEST(VirtualPortWorker, NoKeyGoesToAPortTakenAwayUntilTheNextIsUp) {
  EngineFixture fix(false);
  auto driver = std::make_shared<FakeDriver>(std::deque<std::string>{"", "no MIDI system"});
  RecordingPause pause(1);
  pause.each_wait = [&] {
    if (pause.waits.empty()) driver->lost("JACK server stopped");
  };
  virtual_port_worker(fix.engine, driver, fix.virtual_port, {3000ms, pause.pause()});
  EXPECT_FALSE(fix.virtual_port->up());
  fix.play({0x90, 60, 100});
  EXPECT_EQ(driver->port->messages(), BEND_RANGE);
}

// A driver whose MIDI system goes away while the port is being opened: the
// loss is reported before the worker has brought the port up.
class LostWhileOpeningDriver final : public VirtualPortDriver {
 public:
  explicit LostWhileOpeningDriver(std::shared_ptr<testing::PortLog> log) : log_(std::move(log)) {}
  PortAttempt open(const std::string&, PortLostCallback on_lost) override {
    // The callback runs inside open, yet the attempt still returns a handle, so the worker sees a
    // success after the loss.
    on_lost("JACK server stopped");
    return std::unique_ptr<VirtualPortHandle>(
        std::make_unique<testing::RecordingVirtualPortHandle>(log_));
  }

 private:
  std::shared_ptr<testing::PortLog> log_;
};

// No pause is granted, so there is one attempt. A worker that published the name on every
// successful open would add a second status and hide the loss.
TEST(VirtualPortWorker, ALossBeforeTheBringUpIsNotOverwrittenByThePortName) {
  EngineFixture fix(false);
  RecordingPause pause(0);
  virtual_port_worker(fix.engine, std::make_shared<LostWhileOpeningDriver>(fix.port),
                      fix.virtual_port, {3000ms, pause.pause()});
  EXPECT_EQ(fix.engine->get_status().output, std::nullopt);
  EXPECT_EQ(fix.engine->get_status().output_error, "JACK server stopped");
  EXPECT_THAT(fix.events(), ElementsAre(log_event("virtual port lost: JACK server stopped"),
                                        status_event(std::nullopt, "JACK server stopped")));
}

// The driver outlives the engine and still has the loss callback, so calling it must neither reach
// a destroyed engine nor keep one alive to emit. The emitter is created outside the block so that
// it can be read afterwards.
TEST(VirtualPortWorker, ALossAfterTheBridgeIsGoneIsIgnored) {
  auto driver = std::make_shared<FakeDriver>(std::deque<std::string>{});
  auto emitter = std::make_shared<testing::RecordingEmitter>();
  {
    EngineFixture fix(false);
    fix.emitter = emitter;
    fix.engine = Engine::create(emitter, fix.clock);
    virtual_port_worker(fix.engine, driver, fix.virtual_port, {3000ms, [](auto) { return false; }});
  }
  // Drops the events of the run itself, so whatever is found below could only come from the late
  // loss.
  emitter->clear();
  driver->lost("JACK server stopped");
  EXPECT_TRUE(emitter->events().empty());
}

}  // namespace
}  // namespace kvd
