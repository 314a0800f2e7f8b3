/*
 * Reads and writes big-endian integers over byte buffers and checks the values, and where the
 * cursor stands after reads that succeed, fail or run out. Each test makes its own cursor over its
 * input, so no test depends on the state another left.
 */
#include <gtest/gtest.h>

#include <vector>

#include "net/byte_reader.hpp"

namespace kvd::net {
namespace {

// Each byte is its index plus one, so a value read shows where it was taken from.
const std::vector<std::uint8_t> BYTES{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

TEST(ByteReader, ReadsBigEndianIntegersInSequence) {
  ByteReader in(BYTES);
  EXPECT_EQ(in.u8(), 0x01);
  EXPECT_EQ(in.u16be(), 0x0203);
  EXPECT_EQ(in.u32be(), 0x04050607u);
  EXPECT_EQ(in.remaining(), 2u);
  EXPECT_EQ(in.position(), 7u);
}

TEST(ByteReader, ReadingPastTheEndFailsAndDoesNotMove) {
  ByteReader in(BYTES);
  // Three bytes are left, so reads of eight and four must fail without moving the cursor, or the
  // two-byte read below would not give 0x0708.
  ASSERT_TRUE(in.skip(6));
  EXPECT_EQ(in.u64be(), std::nullopt);
  EXPECT_EQ(in.u32be(), std::nullopt);
  EXPECT_EQ(in.bytes(4), std::nullopt);
  EXPECT_FALSE(in.skip(4));
  EXPECT_EQ(in.position(), 6u);
  EXPECT_EQ(in.u16be(), 0x0708);
  EXPECT_EQ(in.u8(), 0x09);
  EXPECT_TRUE(in.at_end());
  EXPECT_EQ(in.u8(), std::nullopt);
  EXPECT_EQ(in.peek(), std::nullopt);
}

TEST(ByteReader, EmptyInputGivesNothing) {
  ByteReader in(std::span<const std::uint8_t>{});
  EXPECT_TRUE(in.at_end());
  EXPECT_EQ(in.u8(), std::nullopt);
  EXPECT_EQ(in.length_through(0xF7), 0u);
  EXPECT_TRUE(in.take_up_to(10).at_end());
}

TEST(ByteReader, TakeUpToIsCutAtTheEnd) {
  ByteReader in(BYTES);
  in.skip(2);
  ByteReader first = in.take_up_to(3);
  EXPECT_EQ(first.remaining(), 3u);
  EXPECT_EQ(first.u8(), 0x03);
  EXPECT_EQ(in.position(), 5u);
  ByteReader rest = in.take_up_to(100);
  EXPECT_EQ(rest.remaining(), 4u);
  EXPECT_TRUE(in.at_end());
}

TEST(ByteReader, LengthThroughIncludesTheValueOrRunsToTheEnd) {
  ByteReader in(BYTES);
  in.skip(1);
  EXPECT_EQ(in.length_through(0x02), 1u);
  EXPECT_EQ(in.length_through(0x05), 4u);
  // 0xF7 is not in the buffer, so the result is the eight bytes left after the skip.
  EXPECT_EQ(in.length_through(0xF7), 8u);
}

TEST(ByteWriter, WritesBigEndian) {
  // The size is the exact sum of the writes below: 1 + 2 + 4 + 8.
  std::array<std::uint8_t, 15> out{};
  ByteWriter w(out);
  w.u8(0xAB);
  w.u16be(0x0102);
  w.u32be(0x03040506);
  w.u64be(0x0708090A0B0C0D0E);
  EXPECT_EQ(w.position(), 15u);
  EXPECT_EQ(out,
            (std::array<std::uint8_t, 15>{0xAB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

}  // namespace
}  // namespace kvd::net
