// The chunk flusher against a consumer of the test's own: where it cuts, what it drops, how it
// holds a chunk for a full queue, and what the stop takes at the end. Lanes run at 1000 Hz so a
// "30-second" buffer is small; the cutting rules count in seconds of the lane rate.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "recording/capture.hpp"
#include "support/services_app.hpp"

namespace tess::testing {
namespace {

constexpr std::uint32_t kRate = 1000;
constexpr auto kWait = std::chrono::milliseconds(3000);
constexpr auto kTicks = std::chrono::milliseconds(700);  // long enough for two flusher ticks

std::vector<float> speech(double seconds, float amplitude = 0.3f) {
  const auto n = static_cast<std::size_t>(std::llround(seconds * kRate));
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = amplitude * std::sin(0.7f * static_cast<float>(i));
  return out;
}
std::vector<float> silence(double seconds) {
  return std::vector<float>(static_cast<std::size_t>(std::llround(seconds * kRate)), 0.0f);
}

class FlusherTest : public ::testing::Test {
 protected:
  void start(std::vector<StreamChannel> channels, std::size_t capacity = kChunkQueueCapacity) {
    auto [tx, rx] = make_queue<AudioChunk>(capacity);
    receiver.emplace(std::move(rx));
    sender.emplace(tx);
    auto [stop_tx, stop_rx] = make_signal();
    stop.emplace(std::move(stop_tx));
    std::vector<FlusherLane> lanes;
    for (auto ch : channels) {
      buffers.push_back(std::make_shared<ChunkBuffer>(kRate));
      lanes.push_back({buffers.back(), ch});
    }
    flusher = std::thread(chunk_flusher_thread, std::move(stop_rx), ChunkSender(tx),
                          std::move(lanes), std::string("s1"), kRate);
  }
  void TearDown() override {
    stop.reset();
    sender.reset();
    if (flusher.joinable()) flusher.join();
  }
  void append(std::size_t lane, const std::vector<float>& samples) {
    auto d = buffers[lane]->data.lock();
    (*d)->samples.insert((*d)->samples.end(), samples.begin(), samples.end());
  }
  std::size_t buffered(std::size_t lane) {
    auto d = buffers[lane]->data.lock();
    return (*d)->samples.size();
  }
  std::optional<AudioChunk> next(std::chrono::milliseconds limit = kWait) {
    return receiver->recv_for(limit);
  }
  // A one-chunk queue taken by a filler, and a 10-second phrase cut and held behind it.
  void hold_a_chunk_behind_a_full_queue() {
    start({StreamChannel::Mix}, 1);
    AudioChunk filler;
    filler.session_id = "filler";
    ASSERT_EQ(sender->try_send(filler), SendResult::Sent);
    append(0, speech(10.0));
    append(0, silence(0.5));
    std::this_thread::sleep_for(kTicks);
  }

  std::vector<std::shared_ptr<ChunkBuffer>> buffers;
  std::optional<ChunkReceiver> receiver;
  std::optional<ChunkSender> sender;  // the stop's own sending end
  std::optional<SignalSender> stop;
  std::thread flusher;
};

TEST_F(FlusherTest, ContinuousSpeechIsCutAtThirtySeconds) {
  start({StreamChannel::Mix});
  append(0, speech(29.0));
  EXPECT_FALSE(next(kTicks).has_value());
  append(0, speech(1.0));
  auto chunk = next();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->samples.size(), 30u * kRate);
  EXPECT_EQ(chunk->chunk_index, 0u);
  EXPECT_EQ(chunk->start_sample, 0u);
  EXPECT_EQ(chunk->sample_rate, kRate);
  EXPECT_EQ(chunk->session_id, "s1");
  EXPECT_FALSE(chunk->is_final);
  EXPECT_EQ(buffered(0), 0u);
}

TEST_F(FlusherTest, AQuietTailCutsOnceTheMinimumIsBuffered) {
  start({StreamChannel::Mix});
  // 9.9 s ending in half a second of quiet: too short to cut.
  append(0, speech(9.4));
  append(0, silence(0.5));
  EXPECT_FALSE(next(kTicks).has_value());
  append(0, silence(0.1));
  auto first = next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->samples.size(), 10u * kRate);

  // A pause after 12 s cuts there; the next chunk starts where the first ended.
  append(0, speech(12.0));
  append(0, silence(0.5));
  auto second = next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->samples.size(), 12500u);
  EXPECT_EQ(second->chunk_index, 1u);
  EXPECT_EQ(second->start_sample, 10u * kRate);
}

TEST_F(FlusherTest, SilentChunksAreDroppedOnMicAndLoopbackButNotOnMix) {
  start({StreamChannel::Mix, StreamChannel::Mic, StreamChannel::Loopback});
  for (std::size_t lane = 0; lane < 3; ++lane) append(lane, speech(10.5, 0.001f));
  auto mix = next();
  ASSERT_TRUE(mix.has_value());
  EXPECT_EQ(mix->channel, StreamChannel::Mix);
  EXPECT_FALSE(next(kTicks).has_value());  // the Mic and Loopback cuts went nowhere
  EXPECT_EQ(buffered(1), 0u);
  EXPECT_EQ(buffered(2), 0u);

  // The dropped cut still used its index and its samples.
  append(1, speech(11.0));
  append(1, silence(0.5));
  auto mic = next();
  ASSERT_TRUE(mic.has_value());
  EXPECT_EQ(mic->channel, StreamChannel::Mic);
  EXPECT_EQ(mic->chunk_index, 1u);
  EXPECT_EQ(mic->start_sample, 10500u);
}

TEST_F(FlusherTest, AFullQueueHoldsOneChunkAndCutsNothingUntilItIsQueued) {
  CapturedLog log;
  hold_a_chunk_behind_a_full_queue();
  EXPECT_EQ(buffered(0), 0u);  // cut and held
  append(0, speech(12.0));
  append(0, silence(0.5));
  std::this_thread::sleep_for(kTicks);
  EXPECT_EQ(buffered(0), 12500u);  // nothing cut while holding

  auto first = next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->session_id, "filler");
  auto held = next();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->chunk_index, 0u);
  EXPECT_EQ(held->samples.size(), 10500u);
  auto later = next();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->chunk_index, 1u);
  EXPECT_EQ(later->start_sample, 10500u);

  // One warn line when the hold begins, not one per tick spent holding.
  const auto text = log.text();
  const std::string line = "Chunk flusher: worker busy, holding Mix chunk 0 (queue full)";
  const auto at = text.find(line);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.find(line, at + 1), std::string::npos);
}

TEST_F(FlusherTest, AtTheStopTheHeldChunkIsSentAndTheRestIsTheFinalChunk) {
  hold_a_chunk_behind_a_full_queue();
  append(0, speech(3.0));

  stop.reset();  // the flusher ends at its next tick, sending what it holds
  auto rest = take_remaining_samples(*buffers[0]);
  EXPECT_EQ(rest.samples.size(), 3000u);
  EXPECT_EQ(rest.chunk_index, 1u);
  EXPECT_EQ(rest.start_sample, 10500u);

  ASSERT_TRUE(next().has_value());  // the filler
  auto held = next();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->chunk_index, 0u);
  flusher.join();
  // Once the flusher and the stop's sender are gone the worker sees the queue close.
  sender.reset();
  bool closed = false;
  EXPECT_FALSE(receiver->recv_for(kTicks, &closed).has_value());
  EXPECT_TRUE(closed);

  // Right after a cut, the final chunk is empty with the next index.
  auto empty = take_remaining_samples(*buffers[0]);
  EXPECT_TRUE(empty.samples.empty());
  EXPECT_EQ(empty.chunk_index, 2u);
  EXPECT_EQ(empty.start_sample, 13500u);
}

// A worker far behind the recording keeps the queue full; the stop must still end at once, with
// the held chunk and the final chunk queued behind what waits.
TEST_F(FlusherTest, AtTheStopNothingWaitsForALaggingWorker) {
  hold_a_chunk_behind_a_full_queue();
  append(0, speech(3.0));

  auto stopped = std::async(std::launch::async, [&] {
    stop.reset();
    flusher.join();
    return send_final_chunk(*sender, *buffers[0], StreamChannel::Mix, "s1", kRate);
  });
  const bool ended = stopped.wait_for(kWait) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the stop waited for the worker to make room";

  std::vector<AudioChunk> got;
  while (auto chunk = next(ended ? kTicks : kWait)) got.push_back(std::move(*chunk));
  ASSERT_EQ(stopped.get(), SendResult::Sent);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].session_id, "filler");
  EXPECT_EQ(got[1].chunk_index, 0u);
  EXPECT_EQ(got[1].samples.size(), 10500u);
  EXPECT_FALSE(got[1].is_final);
  EXPECT_EQ(got[2].chunk_index, 1u);
  EXPECT_EQ(got[2].start_sample, 10500u);
  EXPECT_EQ(got[2].samples.size(), 3000u);
  EXPECT_TRUE(got[2].is_final);
}

}  // namespace
}  // namespace tess::testing
