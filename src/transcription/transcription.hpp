// Transcription: the whisper.cpp engine layer (a loaded speech model, the decode of a stretch
// of 16 kHz mono audio, Silero voice-activity detection), the clean-up filters, the speech
// models on disk, the engine choice, the live worker with its decode threads, and the
// whole-recording job.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app.hpp"
#include "lib/dispatcher.hpp"
#include "recording/capture.hpp"
#include "util/timed_segment.hpp"
#include "util/util.hpp"

struct whisper_context;
struct whisper_vad_context;

namespace tess {

class AppDb;

// One loaded speech model (a whisper.cpp context without an inference state). Read-only once
// loaded, so decode threads may share it; each decode makes its own state.
class WhisperModel {
 public:
  // Flash attention is always off; the GPU is used only when asked for and present.
  // The failure is whisper.cpp's reason, without a prefix.
  static std::expected<WhisperModel, std::string> load(const std::filesystem::path& path,
                                                       bool use_gpu = false, int gpu_device = 0);

  whisper_context* context() const { return ctx_.get(); }

 private:
  struct Free {
    void operator()(whisper_context* ctx) const;
  };
  explicit WhisperModel(whisper_context* ctx) : ctx_(ctx) {}
  std::unique_ptr<whisper_context, Free> ctx_;
};

// Whisper threads of one decode that starts now: the engine thread budget (one fewer than the
// physical cores, at most 8, or the TESSARINE_ENGINE_THREADS setting), less the cores that other
// programs keep busy.
int default_decode_threads();

// How whisper.cpp's inference state failed to be created, when it did.
enum class StateFailure { None, ReasonLogged, NoReasonLogged };

struct DecodeOptions {
  int n_threads = 0;  // 0: default_decode_threads() as the decode starts
  bool token_timing = false;
  bool tdrz = false;
  // Whole-recording runs of split recordings: segments of at most 60 characters, cut at words.
  bool short_segments = false;
  // Called from inside the run with each new segment's raw text, and with whisper's progress.
  std::function<void(const std::string&)> on_segment{};
  std::function<void(int)> on_progress{};
  // A stop requested here ends the run early (whisper's abort check), failing with kDecodeStopped.
  std::stop_token stop{};
  // Set when the run failed because whisper.cpp could not create its inference state: whether it
  // logged a reason of its own (the run's error is then that reason) or none.
  StateFailure* state_failed = nullptr;
  // Whether each window of the run is prompted with the text decoded before it in the same run.
  // That carried text is what lets the model lock onto one line and repeat it over the speech
  // that follows; a stretch decoded again after such a loop goes without it.
  bool carry_text = true;
  // The temperature of the first try at each window; whisper's fall-back raises it from there.
  float temperature = 0.0f;
};

inline constexpr std::string_view kDecodeStopped = "the transcription was stopped";

// What one decode gives: the trimmed, non-empty segments in whisper's order and, with token
// timing on, one list of token pieces per kept segment (special and timestamp tokens left out).
struct DecodeResult {
  std::vector<TimedSegment> segments;
  std::vector<std::vector<TimedSegment>> token_pieces;
  // Whether whisper marked a speaker turn after each kept segment (tinydiarize). A turn marked
  // on a blank segment belongs to the kept segment before it, or, before the first one, to
  // `speaker_turn_first`.
  std::vector<bool> speaker_turn_next;
  bool speaker_turn_first = false;
  // How many segments whisper produced before anything was dropped.
  std::size_t raw_segments = 0;
};

// Decodes mono 32-bit float samples at 16 kHz with the chunk decode parameters (greedy, best of
// 1, English, no-speech threshold 0.85, blank and non-speech tokens suppressed). `offset_cs` is
// added to every time.
// What a failed state creation reports: whisper.cpp's own logged reason, or kNoWhisperState when
// it logged none.
inline constexpr std::string_view kNoWhisperState = "cannot create whisper state";
std::string whisper_state_error(std::string_view logged);

// Gives a speaker turn that whisper marked on a blank segment (dropped from `result`) to the
// kept segment before it.
void keep_blank_speaker_turn(DecodeResult& result, bool turn);

std::expected<DecodeResult, std::string> decode_samples(const WhisperModel& model,
                                                        std::span<const float> samples,
                                                        std::uint64_t offset_cs,
                                                        const DecodeOptions& options);

// A stretch of detected speech, in seconds from the start of the samples.
struct SpeechSpan {
  double start_s = 0;
  double end_s = 0;
};

// A Silero voice-activity model with its detection parameters (threshold 0.5, speech at least
// 120 ms, silence 100 ms, padding 120 ms, overlap 0.1 s), run with one CPU thread.
class SileroVad {
 public:
  whisper_vad_context* context() const { return ctx_.get(); }

 private:
  friend std::expected<SileroVad, std::string> load_silero_vad(const std::filesystem::path& path);
  struct Free {
    void operator()(whisper_vad_context* ctx) const;
  };
  explicit SileroVad(whisper_vad_context* ctx) : ctx_(ctx) {}
  std::unique_ptr<whisper_vad_context, Free> ctx_;
};

std::expected<SileroVad, std::string> load_silero_vad(const std::filesystem::path& path);

// The speech stretches the detector finds in mono samples at 16 kHz.
std::expected<std::vector<SpeechSpan>, std::string> vad_speech_spans(
    const SileroVad& vad, std::span<const float> samples);

// True when the detector finds speech, and also when detection fails (it never blocks a decode).
// Whether the detector finds speech; a long input is read a window at a time and the search
// ends at the first window with speech, or when `stop` is requested (answering true).
bool vad_has_speech(const SileroVad& vad, std::span<const float> samples,
                    std::stop_token stop = {});

inline constexpr std::string_view kTranscriptionLog = "app_lib::transcription";

// ---- Clean-up ----------------------------------------------------------------------------

// Trimmed, trailing ASCII punctuation stripped, trimmed again, Unicode lower-cased.
std::string normalised_segment_text(std::string_view text);
// A segment that says nothing: empty once normalised, or a bracketed non-speech marker
// ("[Music]", "(silence)", "[BLANK_AUDIO]").
bool is_non_speech(std::string_view text);
// A text that says nothing or is, as a whole, one of the filler and stock phrases that speech
// models produce over silence or noise ("Thank you.", "you", "Thanks for watching!"). Such a
// phrase is also said for real, so the text alone does not condemn a segment.
bool is_hallucination(std::string_view text);

// Below this RMS the loudest half-second window of a stretch of audio is taken as silence.
inline constexpr float kSilenceRms = 0.002f;
// The RMS of the loudest half-second window of 16 kHz samples (0 for none).
float loudest_window_rms(std::span<const float> samples);

// Which segments of one decoded stretch (a live chunk, or a whole recording) are dropped as
// made up by the model. A segment that says nothing always is. A stock phrase is dropped only
// where it is the model's filler rather than speech: when no segment of the stretch says
// anything but such phrases (it stands alone in its chunk), or when the audio under its own
// times is silent. A stock phrase among other speech, over sound ("Thanks." ending a session, a
// "you" cut off from "... for"), stays. `samples` are the stretch's 16 kHz samples, which begin
// at `offset_cs` on the segments' clock.
std::vector<bool> hallucinated_segments(std::span<const TimedSegment> segments,
                                        std::span<const float> samples, std::int64_t offset_cs);

// The words of a segment, lower-cased, without punctuation, one blank between them: two
// segments with the same words say the same thing word for word.
std::string segment_words(std::string_view text);

// What stands in a transcript for a stretch of sound that could not be transcribed, with its
// times from the start of the recording: "[inaudible 00:05:38–00:06:22]".
std::string inaudible_marker(std::int64_t from_cs, std::int64_t to_cs);

// Decodes the stretch [from_cs, to_cs) (recording times) of the audio again, without the text
// carried from the windows before it; `fall_back`: with the temperature fall-back as well.
using StretchDecoder = std::function<std::expected<DecodeResult, std::string>(
    std::int64_t from_cs, std::int64_t to_cs, bool fall_back)>;

// The segments of one decoded stretch (a live chunk, or a whole recording) that make up its
// transcript: the made-up ones (`hallucinated_segments`) and the model's repeats left out. A
// repeat is where the model may have locked onto a line and written it over the speech under
// it, so the stretch it covers is decoded again with `redecode`, without the carried text and
// then with the temperature fall-back, and what that gives takes the repeats' place. When
// neither attempt transcribes the stretch (it gives no words, or loops again), a marker
// (`inaudible_marker`) takes its place instead. Repeats over a silent stretch are dropped; a lone
// repeat that is not replaced was most likely said twice and is judged as the de-looper judges
// it.
// `samples` are the stretch's 16 kHz samples, which begin at `offset_cs`.
DecodeResult settled_segments(DecodeResult decoded, std::span<const float> samples,
                              std::int64_t offset_cs, const StretchDecoder& redecode);

// A StretchDecoder over `samples` (which begin at `offset_cs`) with `model` and `options` (its
// callbacks left out).
StretchDecoder stretch_decoder(const WhisperModel& model, std::span<const float> samples,
                               std::int64_t offset_cs, const DecodeOptions& options);

struct DelooperState {
  std::optional<std::string> last_key;
  std::uint64_t run_length = 0;
  std::uint64_t suppressed = 0;
};
// Whether the segment stays: consecutive repeats are dropped (short phrases at the first
// repeat, long ones from the third in a row).
bool delooper(DelooperState& state, std::string_view text);
// Reports repeats still pending at the end of a stretch of segments.
void delooper_finish(DelooperState& state);

// ---- Speech models on disk ---------------------------------------------------------------

// `models/whisper` in the app-data folder, created when missing.
std::expected<std::filesystem::path, std::string> whisper_models_dir(AppHandle& app);

struct WhisperCatalogEntry {
  std::string name;
  std::string filename;
  std::string url;
  std::string description;
  std::string sha256;
  std::uint64_t size_bytes = 0;
};

// The models the user can download, and the download host whose requests carry the token.
struct WhisperCatalog {
  std::vector<WhisperCatalogEntry> entries;
  std::string host_base;
  std::string token;
};
// The built-in catalog: small, large-v3-turbo and large-v3.
WhisperCatalog default_whisper_catalog();
// The registered catalog, or the built-in one.
WhisperCatalog whisper_catalog_of(AppHandle& app);

struct WhisperCatalogItem {
  std::string name;
  std::string filename;
  std::uint64_t size_bytes = 0;
  std::string description;
  bool installed = false;
  std::optional<std::string> installed_path;
  bool active = false;
  Json to_json() const;
};

struct InstalledWhisperModel {
  std::string name;
  std::string path;
  std::uint64_t size_bytes = 0;
  bool active = false;
  Json to_json() const;
};

std::expected<std::vector<WhisperCatalogItem>, std::string> whisper_catalog(AppHandle& app,
                                                                            AppDb& db);
// The `.bin` files of the speech-models folder, by name; none marked active.
std::expected<std::vector<InstalledWhisperModel>, std::string> list_installed_whisper_models(
    AppHandle& app);
std::expected<std::vector<InstalledWhisperModel>, std::string> list_whisper_models(AppHandle& app,
                                                                                   AppDb& db);
// Only a file directly inside the speech-models folder that the catalog or the listing knows.
std::expected<void, std::string> set_active_whisper_model(AppHandle& app, AppDb& db,
                                                          std::string_view path);
std::expected<void, std::string> delete_whisper_model(AppHandle& app, AppDb& db,
                                                      std::string_view path);
// The model a transcription uses: the setting when its file exists, else the first installed.
std::expected<std::string, std::string> find_whisper_model(AppHandle& app, AppDb& db);

inline constexpr std::string_view kNoTranscriptionModel =
    "No transcription model found. Download a model in Settings → Models.";

// Fetches a catalog model (resuming a partial download), verifies it, makes it active.
std::expected<WhisperCatalogItem, std::string> download_whisper_model(AppHandle& app, AppDb& db,
                                                                      std::string_view name,
                                                                      std::stop_token stop = {});

// ---- Engine choice -----------------------------------------------------------------------

struct EngineChoice {
  bool use_gpu = true;
  int gpu_device = 0;
};
// The Vulkan device known for this run, if any. The assembly registers the model server's
// listing; with nothing registered no device is known and the engine runs on the processor.
using GpuDeviceSource = std::function<std::optional<std::pair<int, std::string>>(AppHandle&)>;
struct WhisperGpuDevices {
  GpuDeviceSource source;
};
void choose_whisper_engine(AppHandle& app, EngineChoice& choice);
std::optional<std::filesystem::path> gpu_crash_marker_path(AppHandle& app);
void clear_gpu_crash_marker(AppHandle& app);

// ---- Voice-activity set-up ---------------------------------------------------------------

struct VadStats {
  std::atomic<std::uint64_t> runs{0};
  std::atomic<std::uint64_t> silent{0};
};
struct VadSetup {
  std::filesystem::path model;
  std::shared_ptr<VadStats> stats;
};
inline constexpr std::string_view kVadModelFile = "ggml-silero-v6.2.0.bin";
// Detection is on only with TESSARINE_WHISPER_VAD exactly "1" and a verified model.
std::optional<VadSetup> configure_whisper_vad(AppHandle& app);

// ---- Chunk decoding ----------------------------------------------------------------------

// The gates (length, loudness, voice activity), then the decode and the clean-up filters.
// Nothing when the chunk gave no text; `failure` receives the reason when the decode itself
// failed, which tells a lost chunk from a silent one. A stop requested on `stop` breaks the decode
// off at the engine's next check, between its passes over the audio (failing with
// kDecodeStopped): at the quit the rest of a chunk's decode may take longer on a loaded machine
// than the quit waits.
std::optional<DecodeResult> decode_chunk(const WhisperModel& model, const SileroVad* vad,
                                         VadStats* stats, std::span<const float> samples,
                                         std::uint64_t offset_cs, bool token_timing, bool tdrz,
                                         std::string* failure = nullptr,
                                         std::stop_token stop = {});

// The decode each live chunk goes through; decode_chunk unless a test stands in for an engine
// fault that the real engine cannot be made to produce.
using ChunkDecoder = std::function<std::optional<DecodeResult>(
    const WhisperModel&, const SileroVad*, VadStats*, std::span<const float>, std::uint64_t, bool,
    bool, std::string*, std::stop_token)>;

// ---- Live transcription ------------------------------------------------------------------

// What the streaming worker of one recording gets.
struct StreamingWorkerArgs {
  std::string session_id;
  std::string model;
  bool diarize = false;
  std::uint32_t num_speakers = 0;
  std::string session_type;
  ChunkReceiver chunks;
  SignalSender done;
  // The worker's own job stop (the quit): the decodes end after the chunk in hand and what was
  // heard is kept.
  std::stop_token stop;
};

// Live transcription behind the start: the model lookup and the worker's body. The real one
// decodes with whisper.cpp; a test may stand in a worker that only collects the chunks.
class LiveTranscriber {
 public:
  virtual ~LiveTranscriber() = default;
  virtual std::expected<std::string, std::string> resolve_model(AppHandle& app, AppDb& db) = 0;
  // Runs on a thread of its own until the queue closes.
  virtual void run_worker(AppHandle& app, StreamingWorkerArgs args) = 0;
};

struct LiveTranscriberState {
  std::shared_ptr<LiveTranscriber> transcriber;
};

std::shared_ptr<LiveTranscriber> make_live_transcriber(ChunkDecoder decoder = {});

inline constexpr std::string_view kNoSpeechModel = "no speech model is installed";

// A new recording's live transcription: its lanes, the chunk queue, the worker (the registered
// LiveTranscriber's) and the flusher; nothing without a speech model. A recording's start
// reaches it through `LiveTranscriptionStart`.
std::optional<StreamingHandle> start_streaming_transcription(
    AppHandle& app, AppDb& db, std::string_view session_id, std::uint32_t sample_rate,
    std::uint32_t num_speakers, std::string_view session_type, bool far_end_active);

// TESSARINE_STREAM_REFINE exactly "1": mixed chunks get token timing too.
bool stream_refine_enabled();
// A chunk's place in centiseconds from its start sample at its own rate (truncated).
inline std::uint64_t chunk_offset_cs(std::uint64_t start_sample, std::uint32_t sample_rate) {
  return start_sample * 100 / sample_rate;
}

// Live decode workers: TESSARINE_DECODE_THREADS when 1 to 4, else 1.
std::size_t decode_thread_count();
// Whisper threads of one live chunk decode: the threads of a decode the user waits on
// (`foreground_engine_threads`) shared out between the decode threads, at least 1 each. The
// live speaker embedding runs at the lowest priority beside them and takes what they leave.
int live_chunk_decode_threads();

// ---- Whole-recording transcription -------------------------------------------------------

struct BatchTranscript {
  std::string text;
  std::vector<TimedSegment> segments;
  std::vector<std::vector<TimedSegment>> segment_tokens;
};
std::expected<BatchTranscript, std::string> transcribe_batch(const std::filesystem::path& model,
                                                             std::span<const float> samples,
                                                             std::string_view session_id,
                                                             AppHandle& app, bool want_tdrz,
                                                             bool short_segments,
                                                             std::stop_token stop = {});

// The text of a tinydiarize run: "[Speaker A]" and a new label at each marked turn; the
// segments `hallucinated` marks are left out.
std::string tdrz_text(const DecodeResult& all_segments, const std::vector<bool>& hallucinated);

// ---- Jobs --------------------------------------------------------------------------------

// Sessions whose note is generated once their transcription job has stored a transcript. Note
// generation's set-up fills `queue_auto_note`.
struct AutoNoteAfterTranscribe {
  Guarded<std::set<std::string>> ids;
  std::function<void(AppHandle&, const std::string&)> queue_auto_note;
};

// One job works at a time; the others wait for their turn (or their stop).
struct TranscriptionJobLock {
  // A waiting job says so again this often, so the interface keeps it shown as queued.
  static constexpr std::chrono::seconds kWaitReportEvery{2};

  std::mutex mutex;
  std::condition_variable_any turn;
  bool busy = false;

  // False when the stop came first. `on_wait` runs each time the lock is found taken, then
  // every `kWaitReportEvery` while it stays taken; a release wakes the waiter at once.
  bool acquire(const std::stop_token& stop, const std::function<void()>& on_wait) {
    std::unique_lock<std::mutex> lock(mutex);
    while (busy) {
      lock.unlock();
      on_wait();
      lock.lock();
      (void)turn.wait_for(lock, stop, kWaitReportEvery, [this] { return !busy; });
      if (stop.stop_requested()) return false;
    }
    busy = true;
    return true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      busy = false;
    }
    turn.notify_all();
  }
};

std::expected<void, std::string> start_transcription_job(std::string_view session_id,
                                                         AppHandle& app, bool refinement);
std::expected<void, std::string> transcribe_and_generate(std::string_view session_id,
                                                         AppHandle& app);
// Mono samples at 16 kHz; a split recording is aligned, echo-cancelled and mixed.
std::expected<std::vector<float>, std::string> prepare_refinement_audio(
    const std::filesystem::path& recording, std::string_view audio_layout);
std::vector<std::string> transcribing_session_ids(AppHandle& app);

// The registration of the shared states, the live transcriber and the recording's way to the live
// transcription (the set-up hook calls it).
void register_transcription(AppHandle& app);
std::vector<CommandSpec> transcription_commands();

}  // namespace tess
