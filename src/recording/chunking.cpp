// Live-transcription chunking: the lanes the microphone callback fills and the flusher that cuts
// them at pauses. The transcription module starts both with its worker.
#include <cmath>
#include <cstdlib>

#include "lib/log.hpp"
#include "recording/capture.hpp"

namespace tess {
namespace {

// Cuts each lane's growing sample buffer into numbered chunks and queues them for the worker. The
// flusher thread looks at the lanes every 250 ms, and send_final_chunk takes what is left at the
// end. Both go through take_all under the lane's lock, so indexes and start positions run on
// without overlap. When the queue is full, one chunk is held back and cutting pauses, leaving new
// audio in the lanes.
constexpr auto kFlusherTick = std::chrono::milliseconds(250);
constexpr float kQuietTailRms = 0.015f;
constexpr float kSilentChunkRms = 0.002f;
constexpr std::size_t kSilenceWindow = 8000;

double mean_square_rms(std::span<const float> x) {
  if (x.empty()) return 0.0;
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

// A chunk whose loudest half-second window stays below the floor holds no speech to decode.
bool silent_chunk(std::span<const float> samples) {
  if (samples.empty()) return true;
  // The loudest window decides, not the average of the whole chunk, so a short word in a long
  // silence is not averaged away.
  double loudest = 0.0;
  for (std::size_t at = 0; at < samples.size(); at += kSilenceWindow) {
    loudest = std::max(loudest, mean_square_rms(samples.subspan(
                                    at, std::min(kSilenceWindow, samples.size() - at))));
  }
  return loudest < kSilentChunkRms;
}

struct Cut {
  std::vector<float> samples;
  std::uint32_t index = 0;
  std::uint64_t start = 0;
};

// The caller must hold the lane's lock. The index advances even for an empty buffer; with 160000
// samples already taken, the next cut starts at 160000.
Cut take_all(ChunkBufferData& d) {
  Cut cut;
  cut.samples = std::move(d.samples);
  d.samples = {};
  cut.index = d.next_chunk_index++;
  cut.start = d.taken_samples;
  d.taken_samples += cut.samples.size();
  return cut;
}

}  // namespace

std::string_view stream_channel_text(StreamChannel channel) {
  switch (channel) {
    case StreamChannel::Mix:
      return "Mix";
    case StreamChannel::Mic:
      return "Mic";
    case StreamChannel::Loopback:
      return "Loopback";
  }
  return "Mix";
}

// Room for 35 s exceeds the flusher's 30 s limit, which spares the first chunk from reallocating
// as it fills.
ChunkBuffer::ChunkBuffer(std::uint32_t lane_rate) {
  auto d = data.lock();
  (*d)->samples.reserve(static_cast<std::size_t>(lane_rate) * 35);
  (*d)->min_chunk_samples = static_cast<std::uint64_t>(lane_rate) * 10;
}

RemainingSamples take_remaining_samples(ChunkBuffer& buffer) {
  auto d = buffer.data.lock();
  if (!d) return {};
  auto cut = take_all(**d);
  return {std::move(cut.samples), cut.index, cut.start};
}

void chunk_flusher_thread(SignalReceiver stop, ChunkSender chunks, std::vector<FlusherLane> lanes,
                          std::string session_id, std::uint32_t lane_rate) {
  const std::uint64_t max = 30ull * lane_rate;
  const std::uint64_t min = 10ull * lane_rate;
  const std::size_t tail = lane_rate / 2;
  std::optional<AudioChunk> held;

  while (stop.wait_for(kFlusherTick) == SignalWait::TimedOut) {
    // The held chunk goes before any new cut, which keeps chunks in order.
    if (held) {
      const auto sent = chunks.try_send(*held);
      if (sent == SendResult::Full) continue;
      held.reset();
    }
    for (const auto& lane : lanes) {
      std::optional<Cut> cut;
      {
        auto d = lane.buffer->data.lock();
        if (!d) continue;
        auto& data = **d;
        const std::uint64_t n = data.samples.size();
        if (n < min) continue;
        const auto tail_len = std::min<std::size_t>(tail, data.samples.size());
        const bool quiet =
            mean_square_rms(std::span<const float>(data.samples).last(tail_len)) < kQuietTailRms;
        // At 16000 Hz, 12 s ending in a quiet half second is cut, 12 s ending in speech waits, and
        // 30 s is cut either way, provided the lane's own minimum is met.
        if ((n >= max || quiet) && n >= data.min_chunk_samples) cut = take_all(data);
      }
      if (!cut) continue;
      // The samples have already left the buffer, so a silent chunk leaves a gap in the indexes
      // while later start positions stay correct.
      if (lane.channel != StreamChannel::Mix && silent_chunk(cut->samples)) continue;
      AudioChunk chunk{
          session_id,  std::move(cut->samples), cut->start, lane_rate, cut->index, false,
          lane.channel};
      const auto sent = chunks.try_send(chunk);
      if (sent == SendResult::Full) {
        log::warn(kRecordingLog, "Chunk flusher: worker busy, holding {} chunk {} (queue full)",
                  stream_channel_text(lane.channel), chunk.chunk_index);
        held = std::move(chunk);
        break;
      }
    }
  }
  // The stop does not wait for a lagging worker to make room.
  if (held) chunks.send_past_capacity(std::move(*held));
}

// Sends even an empty remainder, since the final flag travels with the chunk, and skips the
// silence test.
SendResult send_final_chunk(ChunkSender& chunks, ChunkBuffer& lane, StreamChannel channel,
                            std::string session_id, std::uint32_t lane_rate) {
  auto rest = take_remaining_samples(lane);
  AudioChunk chunk{std::move(session_id), std::move(rest.samples), rest.start_sample, lane_rate,
                   rest.chunk_index,      true,                    channel};
  return chunks.send_past_capacity(std::move(chunk));
}

}  // namespace tess
