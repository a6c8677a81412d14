// The live side of a recording: the counters the capture callbacks keep, the live-transcription
// lanes and their chunk flusher (the worker that decodes them is the transcription module's), the
// far-end hand-off, and the microphone callback that writes the file, meters the level and fills
// the lanes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio_dsp/echo_cancel.hpp"
#include "audio_io/audio_io.hpp"
#include "lib/app.hpp"
#include "platform/audio_backend.hpp"
#include "recording/channels.hpp"
#include "util/util.hpp"

namespace tess {

class AppDb;

inline constexpr std::string_view kRecordingLog = "app_lib::recording";

// ---- Activity counters --------------------------------------------------------------------

// Shared by the capture callbacks and read by the stop to judge the far end. Plain atomics: no
// ordering between them is needed.
struct CaptureActivity {
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  explicit CaptureActivity(std::uint32_t rate) : sample_rate(rate == 0 ? 1 : rate) {}
  std::atomic<std::uint64_t> mic_samples{0};
  std::atomic<std::uint64_t> mic_voiced_samples{0};
  std::atomic<std::uint64_t> far_end_heard_at{kNever};
  std::atomic<std::uint64_t> voiced_at_far_end_heard{0};
  const std::uint32_t sample_rate;
  std::atomic<std::uint32_t> rebinds{0};
  std::atomic<std::uint32_t> rebinds_at_far_end_heard{0};
  // When the first block of the microphone arrived (the steady clock's count; 0 before). The
  // sound server may deliver it a second or more after the stream opened, and the recording's
  // clock starts there, so that its duration is the audio the file holds.
  std::atomic<std::chrono::steady_clock::rep> first_block_at{0};

  void mark_first_block() {
    std::chrono::steady_clock::rep none = 0;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    first_block_at.compare_exchange_strong(none, now == 0 ? 1 : now);
  }
  std::optional<std::chrono::steady_clock::time_point> audio_started_at() const {
    const auto at = first_block_at.load();
    if (at == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
  }
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// ---- Levels and far-end settings ----------------------------------------------------------

// {"level": x}, with a level that is not finite written as null.
Json level_payload(float level);
// The displayed level of a block: log10(1 + 9 r) with r its RMS capped at 1, 0 for silence.
float display_level(std::span<const float> mono);
// Root mean square, summed in 32-bit float; 0 for an empty span.
float block_rms(std::span<const float> samples);

// Whether far-end capture may run in telehealth sessions: on unless stored exactly "false".
std::expected<bool, std::string> get_capture_system_audio_on_telehealth(AppDb& db);
// 600 s, or the positive whole minutes of TESSARINE_FAR_END_LOST_MINUTES times 60, saturating
// at the largest count of seconds instead of wrapping.
std::uint64_t far_end_lost_threshold_secs();
// "{:02}:{:02}" of whole minutes and the rest.
std::string format_mm_ss(std::uint64_t seconds);

// ---- Live-transcription chunking ----------------------------------------------------------

enum class StreamChannel { Mix, Mic, Loopback };
std::string_view stream_channel_text(StreamChannel channel);

struct ChunkBufferData {
  std::vector<float> samples;
  std::uint64_t min_chunk_samples = 0;
  std::uint64_t taken_samples = 0;
  std::uint32_t next_chunk_index = 0;
};

// One lane's samples since its last cut, shared by the microphone callback, the flusher and
// the stop.
struct ChunkBuffer {
  explicit ChunkBuffer(std::uint32_t lane_rate);
  Guarded<ChunkBufferData> data;
};

struct AudioChunk {
  std::string session_id;
  std::vector<float> samples;
  std::uint64_t start_sample = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t chunk_index = 0;
  bool is_final = false;
  StreamChannel channel = StreamChannel::Mix;
};

inline constexpr std::size_t kChunkQueueCapacity = 32;
using ChunkSender = QueueSender<AudioChunk>;
using ChunkReceiver = QueueReceiver<AudioChunk>;

struct RemainingSamples {
  std::vector<float> samples;
  std::uint32_t chunk_index = 0;
  std::uint64_t start_sample = 0;
};
// Everything buffered, with the lane's next index and position (both then advanced). A
// poisoned buffer gives nothing, index 0 and start 0.
RemainingSamples take_remaining_samples(ChunkBuffer& buffer);
// The stop's last chunk of a lane: everything still buffered, queued without waiting for room,
// so a worker that lags behind the recording never holds up the stop.
SendResult send_final_chunk(ChunkSender& chunks, ChunkBuffer& lane, StreamChannel channel,
                            std::string session_id, std::uint32_t lane_rate);

struct FlusherLane {
  std::shared_ptr<ChunkBuffer> buffer;
  StreamChannel channel;
};

// The flusher's body: every 250 ms it cuts each lane at a pause (or at 30 s) and queues the
// chunk without waiting; it ends when the stop signal arrives or its sender goes.
void chunk_flusher_thread(SignalReceiver stop, ChunkSender chunks, std::vector<FlusherLane> lanes,
                          std::string session_id, std::uint32_t lane_rate);

// The sessions whose transcription job runs now; the transcription jobs keep it.
struct TranscribingSessions {
  Guarded<std::vector<std::string>> ids;
  // A copy, in no defined order; empty when the lock was poisoned.
  std::vector<std::string> snapshot() {
    auto held = ids.lock();
    return held ? **held : std::vector<std::string>{};
  }
};

// A recording's live transcription as the recording holds it: the lanes the microphone fills,
// the queue to the worker and the flusher's stop. The flusher and the worker own everything they
// use, so they run on detached threads: the stop neither waits for the worker's last transcript
// nor for the flusher's last tick.
struct StreamingHandle {
  std::optional<ChunkSender> chunk_tx;
  std::optional<SignalSender> flusher_stop_tx;
  std::shared_ptr<ChunkBuffer> first_lane;
  std::shared_ptr<ChunkBuffer> loopback_lane;
  std::optional<SignalReceiver> completion;
  std::uint32_t lane_rate = 0;
};

// How a recording's start reaches live transcription, which the transcription module starts
// and runs (`start_streaming_transcription`, registered with the transcription module's shared
// state by the assembly). Nothing registered, or nothing started (no speech model): the
// recording runs without live transcription.
struct LiveTranscriptionStart {
  std::function<std::optional<StreamingHandle>(
      AppHandle& app, AppDb& db, std::string_view session_id, std::uint32_t sample_rate,
      std::uint32_t num_speakers, std::string_view session_type, bool far_end_active)>
      start;
};

// ---- Far end ------------------------------------------------------------------------------

// Far-end samples queued by the far-end capture for the microphone callback.
struct FarEndBuffer {
  Guarded<std::deque<float>> samples;
  // The k = min(n, queued) oldest samples, appended to `out`.
  std::size_t drain_reference_samples(std::size_t n, std::vector<float>& out);
};

enum class LoopbackStatus {
  Active,
  NotTelehealth,
  SettingOff,
  VirtualMic,
  PermissionDenied,
  StartFailed,
  SpeakersFallback
};
std::string_view loopback_status_text(LoopbackStatus status);

// Keeps far-end capture running; dropping it ends it. For process loopback that sets the stop
// flag and waits briefly for the thread to leave, so that nothing it refers to (the application
// handle above all) is used after the recording has gone.
struct LoopbackHandle {
  LoopbackHandle() = default;
  LoopbackHandle(LoopbackHandle&& other) noexcept = default;
  LoopbackHandle& operator=(LoopbackHandle&& other) noexcept;
  ~LoopbackHandle();
  // Sets the stop flag and waits for the process-loopback thread; idempotent.
  void stop();

  std::unique_ptr<platform::CaptureStream> stream;
  SharedFlag stop_flag;
  std::shared_ptr<FarEndBuffer> far_end;
  LoopbackStatus status = LoopbackStatus::NotTelehealth;
  // Closed when the process-loopback thread has ended.
  std::optional<SignalReceiver> thread_done;
};

// Decides and starts far-end capture. Never fails; the status says why none runs.
LoopbackHandle start_loopback_capture(AppHandle& app, AppDb& db, std::string_view session_setting,
                                      const platform::AudioSource& device,
                                      std::uint32_t sample_rate, const SharedFlag& paused,
                                      const SharedFlag& far_end_died,
                                      const std::shared_ptr<CaptureActivity>& activity);

// ---- Microphone ---------------------------------------------------------------------------

// Linear interpolation that keeps its place across blocks.
struct StreamingResampler {
  explicit StreamingResampler(double step_) : step(step_) {}
  void process(std::span<const float> input, std::vector<float>& output);
  double step;
  double pos = 0.0;
  float last = 0.0f;
  bool primed = false;
};

// The recording's file writer, shared by the callback (writes) and the stop (takes it out).
// Write errors are counted here so that the stop can tell a recording with holes from a clean
// one.
struct SharedWriter {
  explicit SharedWriter(AudioFileWriter w) : writer(std::move(w)) {}
  Guarded<std::optional<AudioFileWriter>> writer;
  std::atomic<std::uint64_t> write_errors{0};
};

inline constexpr std::uint32_t kLaneRate = 16000;

// The meter draws a few tens of frames a second, while the sound server hands over blocks
// about 125 times a second; more level events than frames only load the page.
inline constexpr std::uint32_t kLevelEventsPerSecond = 30;

// Thins the level events of a stream to `kLevelEventsPerSecond` by the stream's own sample
// clock. The first block is reported at once; after that one level per window of
// rate / kLevelEventsPerSecond samples, the loudest of that window, so a short peak still
// reaches the meter. Not thread-safe: one stream's callback owns it.
class LevelThrottle {
 public:
  explicit LevelThrottle(std::uint32_t sample_rate);
  // The level to emit after a block of `samples` samples at `level`, or nothing yet.
  std::optional<float> offer(float level, std::size_t samples);

 private:
  std::uint64_t window_;
  std::uint64_t pending_ = 0;
  float loudest_ = 0.0f;
  bool first_ = true;
};

class MicCallbackState {
 public:
  struct Config {
    AppHandle* app = nullptr;
    std::shared_ptr<SharedWriter> writer;
    std::shared_ptr<ChunkBuffer> primary_lane;
    std::shared_ptr<ChunkBuffer> loopback_lane;
    std::shared_ptr<FarEndBuffer> far_end;
    bool split = false;
    SharedFlag far_end_delivered;
    std::shared_ptr<CaptureActivity> activity;
    SharedFlag paused;
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 48000;
  };
  explicit MicCallbackState(Config config);

  void on_mic_data(std::span<const float> block);
  void on_mic_error(const std::string& error);

 private:
  void write_file(std::span<const float> samples);
  void keep_activity(std::span<const float> mic);

  Config c_;
  std::vector<float> mono_, far_, mix_, frames_, mic_16k_, far_16k_;
  StreamingResampler mic_resampler_, far_resampler_;
  // Cleans the far end's echo out of the live microphone lane; the file keeps the raw microphone.
  std::unique_ptr<LiveEchoCanceller> echo_;
  LevelThrottle level_throttle_;
  std::atomic<std::uint64_t> quiet_run_samples_{0};
  std::atomic<bool> quiet_warned_{false};
  std::atomic<std::uint64_t> floor_window_samples_{0};
  std::atomic<std::uint32_t> floor_min_rms_{0xFFFFFFFFu};
};

struct MicCaptureArgs {
  platform::AudioBackend* backend = nullptr;
  platform::AudioSource device;
  MicCallbackState::Config state;
  SignalReceiver stop_rx;
  SignalSender done_tx;
  LoopbackHandle loopback;
};

// Opens and starts the microphone and hands the stream to the capture keeper, a thread that
// drops it when the stop signal arrives (or its sender goes) and then acknowledges. The
// callback only copies each block into a ring; the capture writer, a job the keeper owns and
// joins once the stream is gone, hands the blocks to `MicCallbackState::on_mic_data`. Both are
// jobs of `jobs`.
std::expected<Job, std::string> start_mic_capture(JobRuntime& jobs, MicCaptureArgs args);

}  // namespace tess
