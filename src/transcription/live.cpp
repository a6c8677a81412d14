// Live transcription: its start for a new recording (lanes, chunk queue, flusher and worker),
// the streaming worker and its decode threads. The decode threads share one loaded model and the
// recording's chunk queue; the worker joins their results into the live view and the partial
// transcript, and hands the transcript on once the recording has stopped and every chunk is
// decoded.
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <thread>

#include "db/db.hpp"
#include "domain/session.hpp"
#include "lib/log.hpp"
#include "recording/capture.hpp"
#include "recording/recording.hpp"
#include "transcription/internal.hpp"
#include "util/cpu.hpp"
#include "util/trim.hpp"
#include "util/tuning.hpp"

namespace tess {
namespace {

// How long the worker waits for a decode before it reports the catch-up again.
constexpr std::chrono::milliseconds kCatchUpReportEvery{1000};


struct ChunkResult {
  std::vector<TimedSegment> segments;
  std::vector<std::vector<TimedSegment>> token_pieces;
  StreamChannel lane = StreamChannel::Mix;
  // The chunk's audio as decoded, and the recording time of its first sample: the segments'
  // speaker embeddings are taken from it while the session goes on.
  std::vector<float> samples_16k;
  std::int64_t offset_cs = 0;
};

// Decodes that failed (no state, a whisper error) rather than finding no speech: a recording
// whose chunks were all lost this way is kept for a later transcription, never deleted.
struct DecodeFailures {
  std::atomic<std::uint64_t> count{0};
  Guarded<std::string> last;
};

using SharedChunks = std::shared_ptr<Guarded<std::optional<ChunkReceiver>>>;
using ResultSender = QueueSender<ChunkResult>;

// Chunks taken from the queue whose decode has not yet been handed on: with the queue's
// backlog, what is left of a stopped recording's transcript.
using DecodingCount = std::shared_ptr<std::atomic<std::size_t>>;

// How long a decode takes on this machine, from the decodes timed so far, and when each decode
// in hand began: after the stop, the part of the last chunks already done is how long each has
// run against that measured time, so the panel's bar moves within one long decode too. Nothing
// is guessed before a decode has been timed.
class DecodePace {
 public:
  using Clock = std::chrono::steady_clock;
  // The most a decode in hand counts for before it is handed on.
  static constexpr double kMostOfOneDecode = 0.95;

  explicit DecodePace(std::optional<double> earlier_seconds) : earlier_(earlier_seconds) {}

  std::uint64_t begin() {
    auto held = state_.lock();
    if (!held) return 0;
    const std::uint64_t ticket = ++(*held)->next;
    (*held)->in_hand.emplace(ticket, Clock::now());
    return ticket;
  }
  // `timed`: the decode went through the engine; a chunk the gates turned away is no measure.
  void end(std::uint64_t ticket, bool timed) {
    auto held = state_.lock();
    if (!held) return;
    auto& state = **held;
    const auto found = state.in_hand.find(ticket);
    if (found == state.in_hand.end()) return;
    if (timed) {
      state.timed_seconds += std::chrono::duration<double>(Clock::now() - found->second).count();
      ++state.timed;
    }
    state.in_hand.erase(found);
  }
  // The seconds one decode takes: this run's mean, else the last run's; none before either.
  std::optional<double> decode_seconds() {
    auto held = state_.lock();
    if (!held) return std::nullopt;
    if ((*held)->timed > 0) return (*held)->timed_seconds / static_cast<double>((*held)->timed);
    return earlier_;
  }
  // How many decodes' worth the decodes in hand have done, at `now`.
  double done_in_hand(Clock::time_point now) {
    const auto seconds = decode_seconds();
    if (!seconds || *seconds <= 0) return 0.0;
    auto held = state_.lock();
    if (!held) return 0.0;
    double done = 0.0;
    for (const auto& [ticket, began] : (*held)->in_hand) {
      const double ran = std::chrono::duration<double>(now - began).count();
      done += std::min(kMostOfOneDecode, ran / *seconds);
    }
    return done;
  }

 private:
  struct State {
    std::uint64_t next = 0;
    std::map<std::uint64_t, Clock::time_point> in_hand;
    double timed_seconds = 0.0;
    std::uint64_t timed = 0;
  };
  Guarded<State> state_;
  std::optional<double> earlier_;
};
using SharedPace = std::shared_ptr<DecodePace>;

void decode_thread_loop(std::shared_ptr<const WhisperModel> model, SharedChunks queue,
                        ResultSender results, AppHandle& app, bool tdrz,
                        std::optional<VadSetup> vad, std::shared_ptr<DecodeFailures> failures,
                        const ChunkDecoder& decode, DecodingCount decoding, SharedPace pace,
                        const std::stop_token& stop) {
  std::optional<SileroVad> detector;
  if (vad) {
    if (auto loaded = load_silero_vad(vad->model)) {
      detector.emplace(std::move(*loaded));
    } else {
      log::warn(kTranscriptionLog, "Whisper VAD (Silero): {} — running without VAD",
                loaded.error());
    }
  }
  while (!stop.stop_requested()) {
    std::optional<AudioChunk> chunk;
    {
      auto held = queue->lock();
      if (!held) return;
      bool closed = false;
      // The wait is bounded, so a thread never sleeps past a chunk that another thread left.
      chunk = (**held)->recv_for(std::chrono::milliseconds(100), &closed);
      if (!chunk && closed) return;
      // Counted while the queue is held, so a chunk is always either waiting or decoding.
      if (chunk) ++*decoding;
    }
    if (!chunk) continue;
    const std::uint64_t ticket = pace->begin();
    auto samples = resample_to_16k(chunk->samples, chunk->sample_rate);
    const std::uint64_t offset_cs = chunk_offset_cs(chunk->start_sample, chunk->sample_rate);
    const bool token_timing = chunk->channel != StreamChannel::Mix;
    std::string failure;
    std::optional<DecodeResult> decoded;
    if (samples) {
      decoded = decode(*model, detector ? &*detector : nullptr, vad ? vad->stats.get() : nullptr,
                       *samples, offset_cs, token_timing, tdrz, &failure, stop);
    } else {
      failure = samples.error();
    }
    // A decode the quit broke off is no failed chunk: the quit keeps what was heard before it.
    if (!failure.empty() && !stop.stop_requested()) {
      ++failures->count;
      if (auto last = failures->last.lock()) **last = failure;
    }
    // Before the hand-over: the worker, on receiving it, must no longer count it as left.
    pace->end(ticket, decoded.has_value());
    --*decoding;
    if (!decoded) continue;
    clear_gpu_crash_marker(app);
    ChunkResult result{std::move(decoded->segments), std::move(decoded->token_pieces),
                       chunk->channel, std::move(*samples), static_cast<std::int64_t>(offset_cs)};
    if (results.try_send(result) == SendResult::Closed) return;
  }
}

using LaneResults = LaneTranscript;

std::size_t lane_index(StreamChannel lane) {
  switch (lane) {
    case StreamChannel::Mix:
      return 0;
    case StreamChannel::Mic:
      return 1;
    case StreamChannel::Loopback:
      return 2;
  }
  return 0;
}

// One live chunk's text with the time it starts at, so the stored text can follow the
// recording rather than the order in which decodes finished.
struct TimedPiece {
  std::int64_t start_cs = 0;
  std::string text;
};

std::string joined_lines(const std::vector<TimedPiece>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    if (!out.empty()) out += '\n';
    out += p.text;
  }
  return out;
}

// Sorts segments by start time (stable), carrying each one's token pieces along.
void sort_by_start(std::vector<TimedSegment>& segments,
                   std::vector<std::vector<TimedSegment>>& pieces) {
  std::vector<std::size_t> order(segments.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return segments[a].start_cs < segments[b].start_cs;
  });
  std::vector<TimedSegment> sorted_segments;
  std::vector<std::vector<TimedSegment>> sorted_pieces;
  for (std::size_t i : order) {
    sorted_segments.push_back(std::move(segments[i]));
    sorted_pieces.push_back(i < pieces.size() ? std::move(pieces[i]) : std::vector<TimedSegment>{});
  }
  segments = std::move(sorted_segments);
  pieces = std::move(sorted_pieces);
}

class StreamingWorker {
 public:
  // `last_decode_seconds`: what a decode took in the transcriber's previous recording, kept for
  // the next one.
  StreamingWorker(AppHandle& app, StreamingWorkerArgs& args, ChunkDecoder decode,
                  std::shared_ptr<Guarded<std::optional<double>>> last_decode_seconds)
      : app_(app),
        args_(args),
        decode_(std::move(decode)),
        last_decode_seconds_(std::move(last_decode_seconds)) {
    std::optional<double> earlier;
    if (auto held = last_decode_seconds_->lock()) earlier = **held;
    pace_ = std::make_shared<DecodePace>(earlier);
  }

  void run() {
    EngineChoice choice;
    choose_whisper_engine(app_, choice);
    auto loaded = WhisperModel::load(args_.model, choice.use_gpu, choice.gpu_device);
    if (!loaded) {
      log::error(kTranscriptionLog, "Streaming worker: failed to load Whisper model: {}",
                 loaded.error());
      return;
    }
    const std::string file = std::filesystem::path(args_.model).filename().string();
    const bool tdrz = args_.diarize && is_valid_utf8(file) && file.find("tdrz") != file.npos;
    const std::size_t threads = decode_thread_count();
    log::warn(kTranscriptionLog, "Streaming worker: {} decode thread(s)", threads);
    log::info(kTranscriptionLog, "Streaming worker: {} engine thread(s) per decode",
              live_chunk_decode_threads());
    vad_ = configure_whisper_vad(app_);
    start_live_embedding();

    auto model = std::make_shared<const WhisperModel>(std::move(*loaded));
    auto queue = queue_;
    if (auto held = queue->lock()) (**held).emplace(std::move(args_.chunks));
    auto [results_tx, results_rx] =
        make_queue<ChunkResult>(std::numeric_limits<std::size_t>::max());
    for (std::size_t i = 0; i < threads; ++i) {
      // "whisper-decode-N" is one byte longer than Linux keeps. Each ends when the chunk queue
      // closes with the recording, or at the quit after the chunk it is decoding.
      (void)app_.jobs().launch(
          fmt::format("whisper-decode{}", i),
          [model, queue, tx = ResultSender(results_tx), &app = app_, tdrz, vad = vad_,
           failures = failures_, decode = decode_, decoding = decoding_, pace = pace_,
           worker_stop = args_.stop](std::stop_token stop) mutable {
            // Either stop ends the decodes: the thread's own, or the worker's.
            std::stop_source both;
            std::stop_callback own(stop, [&] { both.request_stop(); });
            std::stop_callback worker(worker_stop, [&] { both.request_stop(); });
            decode_thread_loop(std::move(model), std::move(queue), std::move(tx), app, tdrz,
                               std::move(vad), std::move(failures), decode, std::move(decoding),
                               std::move(pace), both.get_token());
          });
    }
    results_tx.reset();
    for (;;) {
      bool closed = false;
      auto result = results_rx.recv_for(kCatchUpReportEvery, &closed);
      if (result) {
        receive(std::move(*result));
      } else if (closed) {
        break;
      } else {
        // No decode has finished for a while: after the stop the panel still hears how many
        // parts are left, from the moment the recording ends rather than after the next one.
        report_catch_up(false);
      }
    }
    if (auto seconds = pace_->decode_seconds()) {
      if (auto held = last_decode_seconds_->lock()) **held = *seconds;
    }
    finish();
  }

 private:
  // The speakers of a one-lane recording are told apart by the embeddings of its segments:
  // those are taken as the decodes come in, when the speaker models are there.
  void start_live_embedding() {
    if (!speaker_models_present(app_)) return;
    auto app_data = app_.app_data_dir();
    if (!app_data) return;
    auto settings = embedding_settings(*app_data);
    settings.jobs = &app_.jobs();
    embedder_ = std::make_unique<LiveSegmentEmbedder>(std::move(settings));
  }

  void receive(ChunkResult result) {
    show(std::move(result));
    // Only once the segment is out: the backlog is read under the chunk queue's lock, which an
    // idle decode thread holds while it waits for the next chunk, and a thread that waits again
    // at once can keep it from the worker for a while (0.4 s a chunk, measured).
    report_catch_up(true);
  }

  void show(ChunkResult result) {
    if (result.lane != StreamChannel::Mix) per_channel_ = true;
    std::string text;
    for (const auto& s : result.segments) {
      if (!text.empty()) text += ' ';
      text += s.text;
    }
    text = std::string(trim_whitespace(text));
    if (text.empty()) return;
    pieces_.push_back({result.segments.empty() ? 0 : result.segments.front().start_cs, text});
    if (auto db = app_.state().get<AppDb>()) {
      if (auto saved = save_partial_transcript(*db, args_.session_id, joined_lines(pieces_));
          !saved) {
        log::warn(kTranscriptionLog, "Partial transcript save failed: {}", saved.error());
      }
    }
    if (embedder_ && result.lane == StreamChannel::Mix) {
      embedder_->add(std::move(result.samples_16k), result.offset_cs, result.segments);
    }
    LaneResults& lane = lanes_[lane_index(result.lane)];
    for (std::size_t i = 0; i < result.segments.size(); ++i) {
      lane.segments.push_back(std::move(result.segments[i]));
      lane.pieces.push_back(i < result.token_pieces.size() ? std::move(result.token_pieces[i])
                                                           : std::vector<TimedSegment>{});
    }
    std::string shown = text;
    if (result.lane == StreamChannel::Mic) shown = fmt::format("Therapist: {}", text);
    if (result.lane == StreamChannel::Loopback) shown = fmt::format("Client: {}", text);
    emit_fields(app_, "transcription-segment",
                {{"session_id", args_.session_id}, {"text", shown}});
  }

  void finish() {
    LaneResults& mix = lanes_[0];
    if (!per_channel_ && !mix.segments.empty()) sort_by_start(mix.segments, mix.pieces);
    if (vad_) {
      log::warn(kTranscriptionLog, "Whisper VAD: {}/{} chunks had no speech",
                vad_->stats->silent.load(), vad_->stats->runs.load());
    }
    auto db_shared = app_.state().shared<AppDb>();
    if (!db_shared) {
      log::error(kTranscriptionLog, "Streaming worker: no database; transcript not stored");
      return;
    }
    AppDb& db = *db_shared;
    const std::string& id = args_.session_id;

    // At the quit the decodes may have left chunks behind: the text heard so far stays stored as
    // the partial transcript, in the recording's order, and the session stays recorded, so that
    // its whole file can be transcribed after the restart. Nothing is deleted.
    if (args_.stop.stop_requested()) return keep_at_quit(db);

    if (pieces_.empty()) {
      if (failures_->count.load() > 0) return keep_for_retry();
      const bool discarded = delete_session(db, app_, id).has_value();
      log::warn(kTranscriptionLog, "Streaming terminal: zero content — session {} discarded={}", id,
                discarded ? "true" : "false");
      emit_fields(app_, "transcription-error",
                  {{"session_id", id},
                   {"error", "Recording was too short to transcribe."},
                   {"session_discarded", discarded}});
      return;
    }

    std::vector<TimedSegment> merged;
    std::vector<std::vector<TimedSegment>> merged_pieces;
    if (per_channel_) {
      merged = lanes_[1].segments;
      merged.insert(merged.end(), lanes_[2].segments.begin(), lanes_[2].segments.end());
      std::vector<std::vector<TimedSegment>> none(merged.size());
      sort_by_start(merged, none);
      merged_pieces.assign(merged.size(), {});
      pieces_.clear();
      for (const auto& s : merged) pieces_.push_back({s.start_cs, s.text});
    } else {
      // The live view followed the order in which decodes finished; the stored transcript
      // follows the recording.
      std::stable_sort(pieces_.begin(), pieces_.end(),
                       [](const auto& a, const auto& b) { return a.start_cs < b.start_cs; });
    }
    FinishedTranscript finished;
    finished.road = TranscriptRoad::Live;
    finished.session_id = id;
    finished.session_type = args_.session_type;
    // A stored count of 0 still asks the clustering for one speaker.
    finished.num_speakers = std::max<std::uint32_t>(args_.num_speakers, 1);
    finished.text = joined_lines(pieces_);
    if (per_channel_) {
      finished.segments = std::move(merged);
      finished.segment_tokens = std::move(merged_pieces);
      finished.lanes = LaneTranscripts{std::move(lanes_[1]), std::move(lanes_[2])};
    } else {
      finished.segments = std::move(mix.segments);
      finished.segment_tokens = std::move(mix.pieces);
      finished.live_embedder = std::move(embedder_);
    }
    finish_transcript(app_, db, std::move(finished), args_.stop);
  }

  void keep_at_quit(AppDb& db) {
    std::stable_sort(pieces_.begin(), pieces_.end(),
                     [](const auto& a, const auto& b) { return a.start_cs < b.start_cs; });
    if (!pieces_.empty()) {
      if (auto saved = save_partial_transcript(db, args_.session_id, joined_lines(pieces_));
          !saved) {
        log::warn(kTranscriptionLog, "Partial transcript save failed: {}", saved.error());
      }
    }
    log::warn(kTranscriptionLog,
              "Streaming terminal: stopped by the quit — session {} kept for transcription, {} "
              "chunk text(s) kept",
              args_.session_id, pieces_.size());
  }

  void keep_for_retry() {
    std::string last;
    if (auto held = failures_->last.lock()) last = **held;
    log::warn(kTranscriptionLog,
              "Streaming terminal: {} chunk decode(s) failed — session {} kept for transcription",
              failures_->count.load(), args_.session_id);
    emit_fields(app_, "transcription-error",
                {{"session_id", args_.session_id},
                 {"error", fmt::format("Transcription failed: {}", last)},
                 {"session_discarded", false}});
  }

  // Once the recording has stopped, the live view has nothing new to show while the decodes
  // catch up with the audio queued during the session (minutes on a loaded machine): the
  // panel is told how far they are, as the part of the stopped recording's chunks done (the
  // decodes in hand counted by how long they have run against the measured time of one) and
  // the number still left.
  // `receiving`: a chunk's result is being taken in, and that chunk counts as done.
  void report_catch_up(bool receiving) {
    std::optional<ChunkReceiver::Backlog> backlog;
    if (auto held = queue_->lock(); held && **held) backlog = (**held)->backlog();
    if (!backlog || !backlog->senders_gone) return;
    const std::size_t decoding = decoding_->load();
    const std::size_t left = backlog->waiting + decoding;
    if (catch_up_total_ == 0) catch_up_total_ = left + (receiving ? 1 : 0);
    if (catch_up_total_ == 0) return;
    const std::size_t total = std::max(catch_up_total_, left);
    const double in_hand = std::min(pace_->done_in_hand(DecodePace::Clock::now()),
                                    static_cast<double>(decoding));
    const double done = static_cast<double>(total - left) + (left > 0 ? in_hand : 0.0);
    const int percent =
        std::max(last_percent_, static_cast<int>(done * 100.0 / static_cast<double>(total)));
    if (left == last_left_ && percent == last_percent_) return;
    last_left_ = left;
    last_percent_ = percent;
    emit_fields(app_, "transcription-progress",
                {{"session_id", args_.session_id}, {"percent", percent}, {"chunks_left", left}});
  }

  AppHandle& app_;
  StreamingWorkerArgs& args_;
  ChunkDecoder decode_;
  std::shared_ptr<Guarded<std::optional<ChunkReceiver>>> queue_ =
      std::make_shared<Guarded<std::optional<ChunkReceiver>>>();
  DecodingCount decoding_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::size_t catch_up_total_ = 0;
  std::size_t last_left_ = std::numeric_limits<std::size_t>::max();
  int last_percent_ = -1;
  std::shared_ptr<Guarded<std::optional<double>>> last_decode_seconds_;
  SharedPace pace_;
  std::optional<VadSetup> vad_;
  std::shared_ptr<DecodeFailures> failures_ = std::make_shared<DecodeFailures>();
  std::vector<TimedPiece> pieces_;
  std::array<LaneResults, 3> lanes_;
  bool per_channel_ = false;
  std::unique_ptr<LiveSegmentEmbedder> embedder_;
};

class WhisperLiveTranscriber : public LiveTranscriber {
 public:
  explicit WhisperLiveTranscriber(ChunkDecoder decode) : decode_(std::move(decode)) {}
  std::expected<std::string, std::string> resolve_model(AppHandle& app, AppDb& db) override {
    return find_whisper_model(app, db);
  }
  void run_worker(AppHandle& app, StreamingWorkerArgs args) override {
    // Exactly one completion signal, on every path out of the worker.
    SignalSender done = std::move(args.done);
    StreamingWorker(app, args, decode_, last_decode_seconds_).run();
    done.send();
  }

 private:
  ChunkDecoder decode_;
  std::shared_ptr<Guarded<std::optional<double>>> last_decode_seconds_ =
      std::make_shared<Guarded<std::optional<double>>>();
};

}  // namespace

// One worker with every free thread by default: measured on 8 cores, two workers with half the
// threads each heard a sentence later (median 6.1 s against 5.5 s quiet, 7.9 s against 6.3 s
// beside four busy cores), since a chunk waits for the whole decode either way.
std::size_t decode_thread_count() { return process_tuning().decode_threads; }

int live_chunk_decode_threads() {
  return std::max(1, foreground_engine_threads() / static_cast<int>(decode_thread_count()));
}

std::shared_ptr<LiveTranscriber> make_live_transcriber(ChunkDecoder decoder) {
  if (!decoder) {
    decoder = [](const WhisperModel& model, const SileroVad* vad, VadStats* stats,
                 std::span<const float> samples, std::uint64_t offset_cs, bool token_timing,
                 bool tdrz, std::string* failure, std::stop_token stop) {
      return decode_chunk(model, vad, stats, samples, offset_cs, token_timing, tdrz, failure,
                          std::move(stop));
    };
  }
  return std::make_shared<WhisperLiveTranscriber>(std::move(decoder));
}

namespace {

// The model to transcribe live with, or why there is none.
std::expected<std::string, std::string> resolve_whisper_model(AppHandle& app, AppDb& db) {
  auto* state = app.state().get<LiveTranscriberState>();
  if (state == nullptr || !state->transcriber) {
    return std::unexpected(std::string(kNoSpeechModel));
  }
  return state->transcriber->resolve_model(app, db);
}

}  // namespace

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
