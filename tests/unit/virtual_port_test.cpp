#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.hpp"

namespace kvd {
namespace {

using testing::Bytes;
using testing::PortLog;
using testing::RecordingVirtualPortHandle;

TEST(VirtualPort, SendsWholeMessagesUntilClosedThenDropsThem) {
  auto log = std::make_shared<PortLog>();
  VirtualPort port("Korvanda", std::make_unique<RecordingVirtualPortHandle>(log));
  const std::uint8_t note[] = {0x90, 60, 100};
  port.send(note, 3);
  port.close();
  EXPECT_TRUE(log->closed);
  port.send(note, 3);
  port.close();  // a second close does nothing
  EXPECT_THAT(log->messages(), ::testing::ElementsAre(Bytes{0x90, 60, 100}));
}

TEST(VirtualPort, ReleasingTheLastReferenceClosesThePort) {
  auto log = std::make_shared<PortLog>();
  {
    auto port = std::make_shared<VirtualPort>("Korvanda",
                                              std::make_unique<RecordingVirtualPortHandle>(log));
    EXPECT_EQ(port->name(), "Korvanda");
    EXPECT_FALSE(log->closed);
  }
  EXPECT_TRUE(log->closed);
}

}  // namespace
}  // namespace kvd
