/*
 * Checks that FrameRing takes one pointer per channel on write and returns interleaved frames on
 * read, with sizes counted in frames rather than floats. Writes are all or nothing, while reads
 * and skips take what is there and report how many frames that was. The last test runs one writer
 * and one reader at once, each yielding when the ring has no room or no data.
 */
#include "mics/frame_ring.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace corvella {
namespace {

TEST(FrameRing, InterleavesChannelsAndTreatsNullAsSilence) {
  FrameRing ring(3, 8);
  const std::array<float, 2> first{1.0f, 2.0f};
  const std::array<float, 2> third{5.0f, 6.0f};
  const std::array<const float*, 3> sources{first.data(), nullptr, third.data()};
  ASSERT_TRUE(ring.write(sources, 2));
  std::array<float, 6> out{};
  EXPECT_EQ(ring.read(out), 2u);
  // Frame 0 is 1, 0, 5 and frame 1 is 2, 0, 6: the null channel keeps its slot, so the channel
  // after it doesn't shift.
  EXPECT_EQ(out, (std::array<float, 6>{1, 0, 5, 2, 0, 6}));
  EXPECT_EQ(ring.available(), 0u);
}

TEST(FrameRing, RefusesABlockWithoutRoomWholeAndWrapsAround) {
  FrameRing ring(1, 6);  // rounded up to 8
  EXPECT_EQ(ring.capacity(), 8u);
  std::vector<float> block{1, 2, 3, 4, 5};
  const std::array<const float*, 1> source{block.data()};
  ASSERT_TRUE(ring.write(source, 5));
  EXPECT_FALSE(ring.write(source, 5));  // 3 frames of room: nothing is written
  EXPECT_EQ(ring.available(), 5u);
  EXPECT_EQ(ring.skip(4), 4u);
  ASSERT_TRUE(ring.write(source, 5));  // wraps past the end of the storage
  std::array<float, 8> out{};
  // The skip left one frame, so 1 + 5 = 6 come back, the old 5 first.
  EXPECT_EQ(ring.read(out), 6u);
  EXPECT_EQ((std::vector<float>(out.begin(), out.begin() + 6)),
            (std::vector<float>{5, 1, 2, 3, 4, 5}));
  EXPECT_EQ(ring.skip(3), 0u);
}

// A producer and a consumer thread: every frame arrives once, in order.
TEST(FrameRing, CarriesACountingSequenceBetweenTwoThreads) {
  constexpr std::size_t kBlocks = 20000;
  constexpr std::size_t kBlock = 48;
  FrameRing ring(2, 256);
  std::thread producer([&] {
    std::array<float, kBlock> left{};
    std::array<float, kBlock> right{};
    const std::array<const float*, 2> sources{left.data(), right.data()};
    for (std::size_t b = 0; b < kBlocks; ++b) {
      for (std::size_t j = 0; j < kBlock; ++j) {
        // The largest value, 20000 * 48 - 1 = 959999, is below 2^24, so each count has an exact
        // float and can be compared with equality.
        left[j] = static_cast<float>(b * kBlock + j);
        right[j] = -left[j];
      }
      while (!ring.write(sources, kBlock)) std::this_thread::yield();
    }
  });
  std::size_t next = 0;
  std::size_t wrong = 0;
  // Room for 100 frames against blocks of 48, so a read may end inside a block.
  std::array<float, 2 * 100> out{};
  while (next < kBlocks * kBlock) {
    const std::size_t got = ring.read(out);
    if (got == 0) std::this_thread::yield();
    for (std::size_t j = 0; j < got; ++j, ++next) {
      if (out[2 * j] != static_cast<float>(next) || out[2 * j + 1] != -static_cast<float>(next)) {
        ++wrong;
      }
    }
  }
  producer.join();
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace corvella
