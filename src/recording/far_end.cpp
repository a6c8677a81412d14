// Far-end capture: the decision at the recording start, the endpoint loopback of the default
// output's monitor, and the process loopback that records every other program's playback on a
// thread of its own.
#include "recording/far_end.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "domain/session.hpp"
#include "lib/log.hpp"
#include "util/tuning.hpp"

namespace tess {
namespace {

// An RMS below this, about -140 dBFS, counts as silence in two places: the floor statistics count
// the period as a zero buffer, and the meter leaves the "far end heard" snapshot alone.
constexpr float kSilentRms = 1e-7f;
// At 48 kHz one interval brings in about 480 samples, a tenth of what the far-end queue holds.
constexpr auto kPollInterval = std::chrono::milliseconds(10);
// One poll and one drain: more than the thread needs to notice its stop flag.
constexpr auto kThreadExitWait = std::chrono::milliseconds(500);

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which
// the bytes of a UTF-8 name can be where char is signed.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

// The parent of a process from /proc, or nothing once it cannot be read.
std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces and parentheses itself: the fields that
  // follow start after the last ')'.
  const auto close = stat.rfind(')');
  // A process that has already ended leaves the stream unopened and the text empty, so this is
  // also the exit for a missing process.
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  unsigned long parent = 0;
  // For "42 (a) b) S 7 1" the scan starts after the second ')' and reads state S and parent 7. The
  // state is read only to step over it.
  if (std::sscanf(stat.c_str() + close + 1, " %c %lu", &state, &parent) != 2) return std::nullopt;
  return static_cast<std::uint32_t>(parent);
}

void log_floor_window(std::string_view label, float min_rms, float max_rms,
                      std::uint32_t zero_periods, std::uint32_t periods) {
  log::warn(kRecordingLog, "Loopback floor ({}): min RMS {:.6f} max RMS {:.6f} zero-buffers {}/{}",
            label, min_rms, max_rms, zero_periods, periods);
}

// Body of the capture job. It opens the capture here rather than in the caller, so a slow open
// costs the caller no more than its start-up limit. It owns the context and shares the stop flag,
// so it can outlive the handle that started it.
void process_loopback_thread(std::shared_ptr<platform::AudioBackend> backend, SharedFlag stop_flag,
                             std::unique_ptr<ProcessLoopbackContext> ctx,
                             std::promise<std::expected<void, std::string>> startup,
                             SignalSender exited) {
  (void)exited;  // closes when the thread ends
  pthread_setname_np(pthread_self(), kProcessLoopbackThread);
  auto capture = backend->open_playback_capture(is_other_process);
  if (!capture) {
    // The promise is answered once on either path: a second set_value would throw, and leaving
    // without an answer would make the waiting get() throw.
    startup.set_value(std::unexpected(capture.error()));
    return;
  }
  startup.set_value({});
  std::vector<float> block;
  std::vector<float> converted;
  converted.reserve(kFarEndCapacity);
  // Equal rates give a step of 1.0. Converting would then only delay the audio by one sample, so
  // such blocks are passed on as they are.
  const bool same_rate = std::abs(ctx->resampler.step - 1.0) < 1e-9;
  while (!stop_flag->load()) {
    std::this_thread::sleep_for(kPollInterval);
    // Checked again after the sleep, so that a stop set meanwhile ends the loop without one more
    // drain.
    if (stop_flag->load()) break;
    // Emptied before each drain, so that the test for an empty block below speaks of this round
    // alone.
    block.clear();
    (*capture)->take(block);
    // While paused the playback is still drained, so nothing piles up, but it is dropped.
    if (block.empty() || (ctx->paused && ctx->paused->load())) continue;
    std::span<const float> out = block;
    if (!same_rate) {
      converted.clear();
      ctx->resampler.process(block, converted);
      out = converted;
    }
    // Both calls need mono samples at the microphone's rate: the meter measures a second by
    // counting them, and the queue is paired with the microphone sample by sample.
    ctx->meter.period_step(out);
    append_far_end(*ctx->far_end, out);
  }
  // The capture is let go before the function returns and `exited` closes, so whoever waits for
  // that signal finds the capture already released.
  capture->reset();
}

}  // namespace

// The capture this handle already runs is stopped first: once its stop flag is overwritten, the
// handle could no longer end that thread. Moving the flag out leaves the other handle's flag null,
// so its destructor cannot stop the capture taken over here.
LoopbackHandle& LoopbackHandle::operator=(LoopbackHandle&& other) noexcept {
  if (this != &other) {
    stop();
    stream = std::move(other.stream);
    stop_flag = std::move(other.stop_flag);
    far_end = std::move(other.far_end);
    status = other.status;
    thread_done = std::move(other.thread_done);
  }
  return *this;
}

LoopbackHandle::~LoopbackHandle() {
  stop();
}

// Ends a process loopback: the flag is set before the wait, since the thread leaves its loop only
// on seeing it. The wait is bounded, and dropping the receiver keeps a second call from waiting
// again. An endpoint loopback has neither flag nor receiver, so nothing happens here and its
// stream ends with the member.
void LoopbackHandle::stop() {
  if (stop_flag) stop_flag->store(true);
  if (thread_done) {
    (void)thread_done->wait_for(kThreadExitWait);
    thread_done.reset();
  }
}

// Looks for each listed word anywhere in the lowered name, so "USB Loopback 2" matches "loopback".
// Words in the table must be lower case or they can never match.
bool is_virtual_device_name(std::string_view name) {
  const std::string lowered = lower_ascii(name);
  return std::any_of(
      std::begin(kVirtualDeviceNames), std::end(kVirtualDeviceNames),
      [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

void append_far_end(FarEndBuffer& buffer, std::span<const float> block) {
  auto q = buffer.samples.lock();
  if (!q) return;
  (*q)->insert((*q)->end(), block.begin(), block.end());
  // With 4700 samples queued and a block of 480, the size reaches 5180 and the first 380 go.
  // Trimming after the insert also covers a block longer than the whole queue: its last 4800
  // samples remain.
  if ((*q)->size() > kFarEndCapacity) {
    (*q)->erase((*q)->begin(), (*q)->end() - static_cast<std::ptrdiff_t>(kFarEndCapacity));
  }
}

// Both limits are counted in samples: at 48 kHz a window is 2,880,000 and the partial minimum
// 480,000.
FarEndFloorStats::FarEndFloorStats(std::uint32_t mic_rate)
    : window_limit(60ull * mic_rate), partial_minimum(10ull * mic_rate), rate(mic_rate) {}

FarEndFloorStats::~FarEndFloorStats() {
  // At 48 kHz, 720,000 samples left over are logged as "partial 15s window". The test of periods
  // matters for a rate of 0, where the minimum is 0 too, and the max() below keeps that rate from
  // dividing by zero.
  if (periods > 0 && window_samples >= partial_minimum) {
    const std::string label =
        fmt::format("partial {}s window", window_samples / std::max<std::uint32_t>(rate, 1));
    log_floor_window(label, min_rms, max_rms, zero_periods, periods);
  }
  reset();
}

// The minimum starts at the largest float so that the first ordinary level replaces it.
void FarEndFloorStats::reset() {
  window_samples = 0;
  min_rms = std::numeric_limits<float>::max();
  max_rms = 0.0f;
  zero_periods = 0;
  periods = 0;
}

void FarEndFloorStats::add_period(std::uint64_t samples, float rms) {
  window_samples += samples;
  ++periods;
  if (rms < kSilentRms) ++zero_periods;
  // A NaN level compares false both ways and so changes neither bound.
  if (rms < min_rms) min_rms = rms;
  if (rms > max_rms) max_rms = rms;
  // The window closes on the period that reaches the limit, and that period is counted in full, so
  // a window may run slightly over 60 seconds.
  if (window_samples >= window_limit) {
    // Copied out because reset() clears the fields before the line is logged.
    const float lo = min_rms, hi = max_rms;
    const std::uint32_t zeros = zero_periods, all = periods;
    reset();
    log_floor_window("60s window", lo, hi, zeros, all);
  }
}

FarEndMeter::FarEndMeter(AppHandle* app_, std::shared_ptr<CaptureActivity> activity_,
                         std::uint32_t mic_rate_)
    : app(app_), activity(std::move(activity_)), mic_rate(mic_rate_), floor(mic_rate_) {}

// Gathers squares over as many blocks as it takes to reach one second. A block is never split: at
// 48 kHz with blocks of 1024, the period closes at the 47th block with 48,128 samples, and the RMS
// is taken over that real count.
void FarEndMeter::period_step(std::span<const float> block) {
  for (float x : block) sum_squares += static_cast<double>(x) * x;
  period_samples += block.size();
  if (period_samples < mic_rate) return;
  const double rms = std::sqrt(sum_squares / static_cast<double>(period_samples));
  const auto level = static_cast<float>(rms);
  if (app != nullptr) (void)app->emit("loopback-level", level_payload(level));
  floor.add_period(period_samples, level);
  // Copies the microphone's counters as they stand now, so that comparing them with the live ones
  // later shows what the microphone did since the far end was last audible. A silent or NaN level
  // keeps the older snapshot.
  if (level >= kSilentRms && activity) {
    activity->far_end_heard_at.store(activity->mic_samples.load());
    activity->voiced_at_far_end_heard.store(activity->mic_voiced_samples.load());
    activity->rebinds_at_far_end_heard.store(activity->rebinds.load());
  }
  sum_squares = 0.0;
  period_samples = 0;
}

// The step is input samples per output sample. With step 0.5 and a first block {2, 4}, the
// positions 0, 0.5, 1 and 1.5 give 0, 1, 2 and 3; the 4 is kept in `last` and comes out first in
// the next block. Output is appended, so callers clear the vector themselves.
void FarEndResampler::process(std::span<const float> x, std::vector<float>& out) {
  const std::size_t n = x.size();
  // An empty block must leave here, as x[n - 1] below would read outside it.
  if (n == 0) return;
  double v = pos;
  const auto end = static_cast<double>(n);
  // The loop ends only if the step is above zero.
  while (v < end) {
    const auto i = static_cast<std::size_t>(v);
    // The left neighbour of a block's first sample is the last sample of the block before, or 0 at
    // the very start.
    const float previous = i == 0 ? last : x[i - 1];
    out.push_back(previous + (x[i] - previous) * static_cast<float>(v - static_cast<double>(i)));
    v += step;
  }
  // The position carries over so that block borders leave no gap: with step 1.5 and two samples, v
  // stops at 3 and the next block starts at position 1. If that lies beyond a short block, the
  // block yields nothing and the position shrinks by its length.
  pos = v - end;
  last = x[n - 1];
}

LoopbackCallbackState::LoopbackCallbackState(AppHandle* app, SharedFlag paused_,
                                             std::shared_ptr<CaptureActivity> activity,
                                             std::shared_ptr<FarEndBuffer> far_end_,
                                             SharedFlag far_end_died_, std::uint16_t channels_,
                                             std::uint32_t loopback_rate_, std::uint32_t mic_rate_)
    : paused(std::move(paused_)),
      far_end_died(std::move(far_end_died_)),
      far_end(std::move(far_end_)),
      channels(channels_),
      loopback_rate(loopback_rate_),
      mic_rate(mic_rate_),
      resampler(static_cast<double>(loopback_rate_) / static_cast<double>(mic_rate_)),
      meter(app, std::move(activity), mic_rate_) {}

// Mixes down first and converts the rate second, because the resampler remembers a single previous
// sample and so can follow only one channel. `x` views whichever buffer holds the latest result;
// `mono` and `converted` are kept between calls to reuse their storage.
void LoopbackCallbackState::on_loopback_data(std::span<const float> block) {
  if (paused && paused->load()) return;
  std::span<const float> x = block;
  if (channels >= 2) {
    mono.clear();
    const std::size_t ch = channels;
    for (std::size_t at = 0; at < block.size(); at += ch) {
      float sum = 0.0f;
      // The min() stops an incomplete last frame from reading past the block. The sum is still
      // divided by the full channel count: stereo {0.2, 0.4, 0.6} gives 0.3 and 0.3.
      for (std::size_t j = at; j < std::min(block.size(), at + ch); ++j) sum += block[j];
      mono.push_back(sum / static_cast<float>(ch));
    }
    x = mono;
  }
  if (x.empty()) return;
  if (loopback_rate != mic_rate) {
    converted.clear();
    resampler.process(x, converted);
    // The view is taken only after the conversion, since growing the vector may move its storage.
    x = converted;
  }
  meter.period_step(x);
  append_far_end(*far_end, x);
}

// Only raises the shared flag and logs; the stream itself is not touched here.
void LoopbackCallbackState::on_loopback_error(const std::string& error) {
  if (far_end_died) far_end_died->store(true);
  log::error(kRecordingLog, "Loopback capture error (split session will finalize as mono): {}",
             error);
}

ProcessLoopbackContext::ProcessLoopbackContext(AppHandle* app, SharedFlag paused_,
                                               std::shared_ptr<CaptureActivity> activity,
                                               std::shared_ptr<FarEndBuffer> far_end_,
                                               std::uint32_t mic_rate)
    : paused(std::move(paused_)),
      far_end(std::move(far_end_)),
      resampler(static_cast<double>(platform::PlaybackCapture::kPlaybackRate) /
                static_cast<double>(std::max<std::uint32_t>(mic_rate, 1))),
      meter(app, std::move(activity), mic_rate) {}

// Climbs from the stream's process towards the root. If this process is 100 and started 200, which
// started 300, then 300 leads to 200 and on to 100, and the stream is left out. A parent that
// cannot be read ends the climb and the stream is taken.
bool is_other_process(std::optional<std::uint32_t> pid) {
  if (!pid) return true;
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::uint32_t at = *pid;
  // A bounded walk up the parents: a chain deeper than this is not ours in practice.
  for (int depth = 0; depth < 64 && at > 1; ++depth) {
    if (at == self) return false;
    const auto parent = parent_of(at);
    if (!parent) return true;
    at = *parent;
  }
  // Covers the process the climb stopped at without testing it: the one reached by the last
  // permitted step, or process 1 when this program itself runs as process 1.
  return at != self;
}

std::expected<void, std::string> start_process_loopback(
    JobRuntime& jobs, std::shared_ptr<platform::AudioBackend> backend, SharedFlag stop_flag,
    std::unique_ptr<ProcessLoopbackContext> context, std::chrono::milliseconds startup_limit,
    std::optional<SignalReceiver>* thread_done) {
  std::promise<std::expected<void, std::string>> startup;
  // The future has to be taken before the promise moves into the job below.
  auto report = startup.get_future();
  auto [exited_tx, exited_rx] = make_signal();
  if (thread_done != nullptr) *thread_done = std::move(exited_rx);
  auto started = jobs.launch(
      "far-end-capture",
      [backend = std::move(backend), stop_flag, context = std::move(context),
       startup = std::move(startup), exited_tx = std::move(exited_tx)](std::stop_token stop) mutable {
        // If the quit was requested before the job got this far, the callback runs at once and the
        // loop ends at its first test.
        std::stop_callback quit(stop, [stop_flag] { stop_flag->store(true); });
        process_loopback_thread(std::move(backend), stop_flag, std::move(context),
                                std::move(startup), std::move(exited_tx));
      });
  if (!started) {
    return std::unexpected(fmt::format("spawn process-loopback thread: {}", started.error()));
  }
  if (report.wait_for(startup_limit) != std::future_status::ready) {
    // A start that reports later must not capture for the rest of the process: it sees the
    // flag as soon as it begins its loop.
    stop_flag->store(true);
    return std::unexpected(std::string("process-loopback startup timed out"));
  }
  // Passes on the thread's own report: success, or the error from opening the capture.
  return report.get();
}

namespace {

// Why no far end is captured for this recording, before any device is opened; nothing when
// it should be.
std::optional<LoopbackStatus> loopback_refusal(AppDb& db, std::string_view session_setting,
                                               const platform::AudioSource& device) {
  // Tested first, so that a session of another kind reads no setting from the database and logs
  // nothing.
  if (session_setting_from(session_setting) != SessionSetting::Telehealth) {
    return LoopbackStatus::NotTelehealth;
  }
  // Only a setting that was read and is false refuses. When it cannot be read, the capture goes
  // on.
  if (auto on = get_capture_system_audio_on_telehealth(db); on && !*on) {
    log::warn(kRecordingLog, "Loopback skipped: capture_system_audio_on_telehealth is off");
    return LoopbackStatus::SettingOff;
  }
  if (is_virtual_device_name(device.name)) {
    // The switch lifts only this refusal: the speakers check below still applies.
    if (process_tuning().rig_allow_virtual_mic) {
      log::warn(kRecordingLog,
                "TESSARINE_RIG_ALLOW_VIRTUAL_MIC set: keeping loopback despite virtual mic '{}' "
                "(validation rig only — never ship a session recorded this way)",
                device.name);
    } else {
      log::warn(kRecordingLog,
                "Loopback skipped: mic '{}' is a virtual audio device — user has their own "
                "routing, not double-capturing",
                device.name);
      return LoopbackStatus::VirtualMic;
    }
  }
  if (process_tuning().speakers_fallback_forced) {
    log::warn(kRecordingLog,
              "Loopback skipped: built-in speakers are the output — recording mic-only so the "
              "client is heard once (speaker bleed), not doubled (TESS-371 interim; headphones "
              "re-enable split capture)");
    return LoopbackStatus::SpeakersFallback;
  }
  return std::nullopt;
}

// The other applications' playback, recorded stream by stream.
std::expected<LoopbackHandle, std::string> start_process_far_end(
    AppHandle& app, const std::shared_ptr<platform::AudioBackend>& backend,
    std::uint32_t sample_rate, const SharedFlag& paused,
    const std::shared_ptr<CaptureActivity>& activity) {
  // The queue belongs to the thread that fills it and to the returned handle together, so it lasts
  // until both have let go.
  auto far_end = std::make_shared<FarEndBuffer>();
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto context =
      std::make_unique<ProcessLoopbackContext>(&app, paused, activity, far_end, sample_rate);
  std::optional<SignalReceiver> done;
  auto started = start_process_loopback(app.jobs(), backend, stop_flag, std::move(context),
                                        kProcessLoopbackStartup, &done);
  // The local flag and receiver are dropped here; a thread that is merely late holds its own share
  // of the flag, already set by the timeout.
  if (!started) return std::unexpected(std::move(started.error()));
  log::warn(kRecordingLog,
            "Loopback: PROCESS-LOOPBACK capture active (endpoint-independent, excludes own "
            "process)");
  LoopbackHandle h;
  h.stop_flag = std::move(stop_flag);
  h.thread_done = std::move(done);
  h.far_end = std::move(far_end);
  return h;
}

// The monitor of the default output: everything the speakers play.
std::expected<LoopbackHandle, std::string> start_endpoint_far_end(
    AppHandle& app, const std::shared_ptr<platform::AudioBackend>& backend,
    std::uint32_t sample_rate, const SharedFlag& paused, const SharedFlag& far_end_died,
    const std::shared_ptr<CaptureActivity>& activity) {
  if (!backend) return std::unexpected(std::string("No default audio output device"));
  // The answer has two layers: an error means the query failed, an empty value means there is no
  // output device. Each gets its own message.
  auto output = backend->default_output_monitor();
  if (!output) {
    return std::unexpected(fmt::format("Cannot read default output config: {}", output.error()));
  }
  if (!*output) return std::unexpected(std::string("No default audio output device"));
  const auto format = (*output)->format;
  // Only the log line depends on this test; the callback state compares the rates again and does
  // the conversion.
  if (format.sample_rate != sample_rate) {
    log::warn(kRecordingLog,
              "Loopback render rate {} differs from mic rate {}; resampling loopback to the mic "
              "rate.",
              format.sample_rate, sample_rate);
  }
  auto far_end = std::make_shared<FarEndBuffer>();
  // Both callbacks hold this state, so it lives as long as either of them does.
  auto cb = std::make_shared<LoopbackCallbackState>(&app, paused, activity, far_end, far_end_died,
                                                    format.channels, format.sample_rate,
                                                    sample_rate);
  platform::CaptureCallbacks callbacks;
  callbacks.on_data = [cb](std::span<const float> block) { cb->on_loopback_data(block); };
  callbacks.on_error = [cb](const std::string& e) { cb->on_loopback_error(e); };
  auto stream = backend->open_input((*output)->monitor, format, std::move(callbacks));
  if (!stream) {
    return std::unexpected(fmt::format("Failed to open WASAPI loopback: {}", stream.error()));
  }
  if (auto started = (*stream)->start(); !started) {
    return std::unexpected(fmt::format("Loopback play failed: {}", started.error()));
  }
  // Stop flag and receiver stay empty because this capture has no thread of its own to end.
  LoopbackHandle h;
  h.stream = std::move(*stream);
  h.far_end = std::move(far_end);
  return h;
}

LoopbackHandle active_loopback(LoopbackHandle h) {
  log::warn(kRecordingLog,
            "Recording: telehealth loopback ACTIVE (capturing far-end call audio + mic)");
  h.status = LoopbackStatus::Active;
  return h;
}

}  // namespace

// Failure is no error to the caller: a handle comes back in every case, and its status says
// whether the far end is captured or why the recording has the microphone alone.
LoopbackHandle start_loopback_capture(AppHandle& app, AppDb& db, std::string_view session_setting,
                                      const platform::AudioSource& device,
                                      std::uint32_t sample_rate, const SharedFlag& paused,
                                      const SharedFlag& far_end_died,
                                      const std::shared_ptr<CaptureActivity>& activity) {
  LoopbackHandle handle;
  if (auto refused = loopback_refusal(db, session_setting, device)) {
    handle.status = *refused;
    return handle;
  }
  auto state = app.state().shared<platform::AudioBackendState>();
  std::shared_ptr<platform::AudioBackend> backend = state ? state->backend : nullptr;
  // Stream by stream first; the output's monitor when that cannot start.
  if (backend && process_tuning().process_loopback) {
    // A start that times out also leads to the fallback, after a wait of up to eight seconds. Each
    // way creates its own queue, so a late process thread cannot mix its samples into the
    // endpoint's.
    auto process = start_process_far_end(app, backend, sample_rate, paused, activity);
    if (process) return active_loopback(std::move(*process));
    log::warn(kRecordingLog, "Process-loopback unavailable ({}); falling back to endpoint loopback",
              process.error());
  }
  // Also reached without a backend; the call then answers with an error and the status becomes
  // StartFailed.
  auto endpoint = start_endpoint_far_end(app, backend, sample_rate, paused, far_end_died, activity);
  if (endpoint) return active_loopback(std::move(*endpoint));
  log::warn(kRecordingLog, "Could not start system-audio loopback: {}. Recording mic only.",
            endpoint.error());
  handle.status = LoopbackStatus::StartFailed;
  return handle;
}

}  // namespace tess
