#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fakes.hpp"
#include "midi/message_ring.hpp"

namespace kvd {
namespace {

using testing::Bytes;
using ::testing::ElementsAre;

std::vector<Bytes> drain(MessageRing& ring) {
  std::vector<Bytes> out;
  for (std::int64_t n; (n = ring.front_length()) >= 0;) {
    Bytes m(static_cast<std::size_t>(n));
    ring.pop(m.data());
    out.push_back(m);
  }
  return out;
}

bool push(MessageRing& ring, const Bytes& m) {
  return ring.push(m.data(), static_cast<std::uint32_t>(m.size()));
}

TEST(MessageRing, GivesWholeMessagesBackInOrder) {
  MessageRing ring(64);
  EXPECT_EQ(ring.front_length(), -1);
  EXPECT_TRUE(push(ring, {0xE0, 0x00, 0x30}));
  EXPECT_TRUE(push(ring, {0x90, 64, 100}));
  EXPECT_TRUE(push(ring, {0xF0, 1, 2, 3, 4, 5, 0xF7}));
  EXPECT_THAT(drain(ring), ElementsAre(Bytes{0xE0, 0x00, 0x30}, Bytes{0x90, 64, 100},
                                       Bytes{0xF0, 1, 2, 3, 4, 5, 0xF7}));
}

TEST(MessageRing, AMessageThatDoesNotFitIsRefusedWhole) {
  MessageRing ring(16);  // room for two 3-byte messages with their lengths, not three
  EXPECT_TRUE(push(ring, {1, 2, 3}));
  EXPECT_TRUE(push(ring, {4, 5, 6}));
  EXPECT_FALSE(push(ring, {7, 8, 9}));
  EXPECT_THAT(drain(ring), ElementsAre(Bytes{1, 2, 3}, Bytes{4, 5, 6}));
  // Room again once the consumer has taken them; the bytes wrap around the end.
  EXPECT_TRUE(push(ring, {7, 8, 9}));
  EXPECT_TRUE(push(ring, {10, 11, 12}));
  EXPECT_THAT(drain(ring), ElementsAre(Bytes{7, 8, 9}, Bytes{10, 11, 12}));
}

TEST(MessageRing, PopWithoutABufferDropsTheMessage) {
  MessageRing ring(64);
  push(ring, {1, 2, 3});
  push(ring, {4});
  ring.pop(nullptr);
  EXPECT_THAT(drain(ring), ElementsAre(Bytes{4}));
}

// A producer and a consumer thread at full speed through a small ring: every
// message arrives intact and in order. Under TSan this also checks that the
// two indices order the bytes between the threads.
TEST(MessageRing, OneProducerAndOneConsumerKeepEveryMessageIntact) {
  MessageRing ring(64);
  constexpr int MESSAGES = 50000;
  std::thread producer([&] {
    for (int i = 0; i < MESSAGES; ++i) {
      const Bytes m = {static_cast<std::uint8_t>(i & 0x7F),
                       static_cast<std::uint8_t>((i >> 7) & 0x7F),
                       static_cast<std::uint8_t>((i >> 14) & 0x7F)};
      while (!push(ring, m)) std::this_thread::yield();
    }
  });
  std::vector<int> received;
  while (received.size() < MESSAGES) {
    if (ring.front_length() < 0) {
      std::this_thread::yield();
      continue;
    }
    Bytes m(static_cast<std::size_t>(ring.front_length()));
    ring.pop(m.data());
    ASSERT_EQ(m.size(), 3u);
    received.push_back(m[0] | (m[1] << 7) | (m[2] << 14));
  }
  producer.join();
  for (int i = 0; i < MESSAGES; ++i) ASSERT_EQ(received[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace kvd
