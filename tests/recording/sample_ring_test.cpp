// The ring between the capture callback and the capture writer: what goes in comes out once, in
// order and in whole frames, across the wrap and from two threads; a full ring drops a block
// whole instead of waiting.
#include "recording/sample_ring.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

namespace tess {
namespace {

TEST(SampleRing, KeepsOrderAcrossTheWrapAndHandsOutWholeFrames) {
  SampleRing ring(8);
  std::vector<float> out;
  float next = 0.0f;
  std::vector<float> seen;
  for (int round = 0; round < 10; ++round) {
    std::vector<float> block(5);
    std::iota(block.begin(), block.end(), next);
    next += 5.0f;
    ASSERT_TRUE(ring.push(block)) << round;
    // Stereo frames: an odd sample waits for its partner.
    ring.pop(out, 2);
    EXPECT_EQ(out.size() % 2, 0u);
    seen.insert(seen.end(), out.begin(), out.end());
  }
  ring.pop(out, 1);
  seen.insert(seen.end(), out.begin(), out.end());
  std::vector<float> expected(50);
  std::iota(expected.begin(), expected.end(), 0.0f);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(ring.dropped(), 0u);
}

TEST(SampleRing, AFullRingDropsTheBlockWholeAndCountsIt) {
  SampleRing ring(8);
  EXPECT_TRUE(ring.push(std::vector<float>(6, 1.0f)));
  EXPECT_FALSE(ring.push(std::vector<float>(3, 2.0f)));
  EXPECT_TRUE(ring.push(std::vector<float>(2, 3.0f)));
  EXPECT_EQ(ring.dropped(), 3u);
  std::vector<float> out;
  ring.pop(out, 1);
  EXPECT_EQ(out, (std::vector<float>{1, 1, 1, 1, 1, 1, 3, 3}));
}

// One thread pushes a counting sequence as a sound server would, another takes it: every
// sample arrives once and in order, whatever the interleaving.
TEST(SampleRing, TwoThreadsPassEverySampleOnceInOrder) {
  constexpr std::size_t kBlocks = 20000;
  constexpr std::size_t kBlock = 96;
  SampleRing ring(kBlock * 64);
  std::vector<float> received;
  received.reserve(kBlocks * kBlock);
  std::atomic<bool> done{false};
  std::thread consumer([&] {
    std::vector<float> out;
    while (true) {
      const bool last = done.load();
      ring.pop(out, 2);
      received.insert(received.end(), out.begin(), out.end());
      if (last && out.empty()) break;
    }
  });
  std::vector<float> block(kBlock);
  std::size_t pushed = 0;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<float>((b * kBlock + i) % 65536);
    while (!ring.push(block)) std::this_thread::yield();
    pushed += kBlock;
  }
  done.store(true);
  consumer.join();
  ASSERT_EQ(received.size(), pushed);
  for (std::size_t i = 0; i < received.size(); ++i) {
    ASSERT_EQ(received[i], static_cast<float>(i % 65536)) << i;
  }
}

}  // namespace
}  // namespace tess
