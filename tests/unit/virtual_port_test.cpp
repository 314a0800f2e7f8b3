#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "fakes.hpp"

namespace kvd {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::PortLog;
using testing::RecordingVirtualPortHandle;

std::unique_ptr<VirtualPortHandle> recording(std::shared_ptr<PortLog> log) {
  return std::make_unique<RecordingVirtualPortHandle>(std::move(log));
}

TEST(VirtualPort, SendsWholeMessagesUntilClosedThenDropsThem) {
  auto log = std::make_shared<PortLog>();
  VirtualPort port;
  port.install(recording(log));
  const Bytes note = {0x90, 60, 100};
  port.send(note);
  port.close();
  EXPECT_TRUE(log->closed);
  port.send(note);
  port.close();  // a second close does nothing
  EXPECT_FALSE(port.up());
  EXPECT_THAT(log->messages(), ElementsAre(Bytes{0x90, 60, 100}));
}

TEST(VirtualPort, ReleasingTheLastReferenceClosesThePort) {
  auto log = std::make_shared<PortLog>();
  {
    auto port = std::make_shared<VirtualPort>();
    port->install(recording(log));
    EXPECT_EQ(port->name(), "Korvanda");
    EXPECT_FALSE(log->closed);
  }
  EXPECT_TRUE(log->closed);
}

// Before the port worker installs a handle, nothing reaches the DAW and
// nothing fails: the engine's messages and keys are dropped.
TEST(VirtualPort, EmptyUntilAHandleIsInstalledAndDropsWhatIsSentMeanwhile) {
  auto log = std::make_shared<PortLog>();
  VirtualPort port("Other name");
  EXPECT_EQ(port.name(), "Other name");
  EXPECT_FALSE(port.up());
  EXPECT_FALSE(port.take_new_reader());
  port.send(Bytes{0x90, 60, 100});
  DawBytes two;
  two.send(Bytes{0xE0, 0x00, 0x30});
  two.send(Bytes{0x90, 64, 100});
  port.send_all(two);
  port.drain(50ms);

  port.install(recording(log));
  EXPECT_TRUE(port.up());
  port.send_all(two);
  port.send(Bytes{0x80, 64, 0});
  EXPECT_THAT(log->messages(),
              ElementsAre(Bytes{0xE0, 0x00, 0x30}, Bytes{0x90, 64, 100}, Bytes{0x80, 64, 0}));
}

// A new handle replaces the old one, which is closed and gets nothing more;
// the handle in the port answers for readers and drains.
TEST(VirtualPort, AnotherHandleClosesTheOldOneAndTakesWhatFollows) {
  auto first = std::make_shared<PortLog>();
  auto second = std::make_shared<PortLog>();
  VirtualPort port;
  port.install(recording(first));
  port.send(Bytes{0x90, 60, 100});
  port.install(recording(second));
  EXPECT_TRUE(first->closed);
  EXPECT_FALSE(second->closed);
  port.send(Bytes{0x80, 60, 0});
  EXPECT_THAT(first->messages(), ElementsAre(Bytes{0x90, 60, 100}));
  EXPECT_THAT(second->messages(), ElementsAre(Bytes{0x80, 60, 0}));

  {
    std::lock_guard lock(second->mutex);
    second->new_reader = true;
  }
  EXPECT_TRUE(port.take_new_reader());
  EXPECT_FALSE(port.take_new_reader());
  port.drain(120ms);
  EXPECT_THAT(second->drains, ElementsAre(120ms));
  EXPECT_THAT(first->drains, IsEmpty());

  port.install(nullptr);
  EXPECT_TRUE(second->closed);
  EXPECT_FALSE(port.up());
}

// The drain waits outside the output lock: sends and a close go on
// meanwhile, and the handle closed under it lives until the drain is done.
TEST(VirtualPort, ADrainHoldsNoLockAndKeepsItsHandleUntilItIsDone) {
  auto log = std::make_shared<PortLog>();
  VirtualPort port;
  bool closed_during_drain = true;
  std::future<void> other;  // outlives the drain, should it wait for the lock
  log->while_draining = [&] {
    // On another thread, as the engine's would: stuck behind a held lock it
    // would not be done in time.
    other = std::async(std::launch::async, [&] {
      port.send(Bytes{0x90, 60, 100});
      port.close();
      port.send(Bytes{0x80, 60, 0});
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    std::lock_guard lock(log->mutex);
    closed_during_drain = log->closed;
  };
  port.install(recording(log));
  port.drain(1s);
  EXPECT_FALSE(closed_during_drain);
  EXPECT_TRUE(log->closed);
  EXPECT_THAT(log->messages(), ElementsAre(Bytes{0x90, 60, 100}));
}

}  // namespace
}  // namespace kvd
