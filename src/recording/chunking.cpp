// Live-transcription chunking: the lanes the microphone callback fills, the flusher that cuts
// them at pauses, and the set-up that starts the worker.
#include <cmath>
#include <cstdlib>

#include "db/db.hpp"
#include "lib/log.hpp"
#include "recording/capture.hpp"
#include "util/tuning.hpp"

namespace tess {
namespace {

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
        if ((n >= max || quiet) && n >= data.min_chunk_samples) cut = take_all(data);
      }
      if (!cut) continue;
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
  if (held) chunks.send(std::move(*held));
}

std::expected<std::string, std::string> resolve_whisper_model(AppHandle& app, AppDb& db) {
  auto* state = app.state().get<LiveTranscriberState>();
  if (state == nullptr || !state->transcriber) {
    return std::unexpected(std::string(kNoSpeechModel));
  }
  return state->transcriber->resolve_model(app, db);
}

std::optional<StreamingHandle> start_streaming_transcription(
    AppHandle& app, AppDb& db, std::string_view session_id, std::uint32_t sample_rate,
    std::uint32_t num_speakers, std::string_view session_type, bool far_end_active) {
  auto model = resolve_whisper_model(app, db);
  if (!model) {
    log::info(kRecordingLog, "Streaming transcription unavailable (no model): {}", model.error());
    return std::nullopt;
  }
  auto transcriber = app.state().shared<LiveTranscriberState>()->transcriber;
  auto diarize_value = get_config_value(db, "diarize");
  const bool diarize = diarize_value && *diarize_value && **diarize_value == "true";

  const bool per_channel = far_end_active && process_tuning().per_channel;
  const std::uint32_t lane_rate = per_channel ? kLaneRate : sample_rate;

  StreamingHandle handle;
  handle.session_id = std::string(session_id);
  handle.lane_rate = lane_rate;
  handle.first_lane = std::make_shared<ChunkBuffer>(lane_rate);
  std::vector<FlusherLane> lanes{
      {handle.first_lane, per_channel ? StreamChannel::Mic : StreamChannel::Mix}};
  if (per_channel) {
    handle.loopback_lane = std::make_shared<ChunkBuffer>(lane_rate);
    lanes.push_back({handle.loopback_lane, StreamChannel::Loopback});
    log::warn(kRecordingLog,
              "Streaming: PER-CHANNEL transcription active (mic and loopback decoded separately)");
  }

  auto [chunk_tx, chunk_rx] = make_queue<AudioChunk>(kChunkQueueCapacity);
  auto [done_tx, done_rx] = make_signal();
  auto [stop_tx, stop_rx] = make_signal();
  handle.completion.emplace(std::move(done_rx));
  handle.flusher_stop_tx.emplace(std::move(stop_tx));

  StreamingWorkerArgs args{std::string(session_id),   std::move(*model),   diarize,
                           num_speakers,              std::string(session_type),
                           std::move(chunk_rx),       std::move(done_tx),  std::stop_token()};
  // Both end with the recording, which the quit releases before it waits for the jobs.
  auto worker = app.jobs().launch(
      "live-transcribe",
      [&app, transcriber, args = std::move(args)](std::stop_token stop) mutable {
        args.stop = std::move(stop);
        transcriber->run_worker(app, std::move(args));
      });
  if (!worker) {
    log::warn(kRecordingLog, "Streaming transcription unavailable: {}", worker.error());
    return std::nullopt;
  }

  ChunkSender flusher_tx(chunk_tx);
  auto flusher = app.jobs().launch(
      "chunk-flusher",
      [stop_rx = std::move(stop_rx), flusher_tx = std::move(flusher_tx), lanes = std::move(lanes),
       id = std::string(session_id), lane_rate](std::stop_token) mutable {
        chunk_flusher_thread(std::move(stop_rx), std::move(flusher_tx), std::move(lanes),
                             std::move(id), lane_rate);
      });
  if (!flusher) {
    log::warn(kRecordingLog, "Streaming transcription unavailable: {}", flusher.error());
    return std::nullopt;
  }
  handle.chunk_tx.emplace(std::move(chunk_tx));
  return handle;
}

}  // namespace tess
