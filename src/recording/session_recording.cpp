// The start and the stop of a recording: the start builds everything under the manager lock and
// stores the result; the stop takes the recording out first and then finalizes, encrypts and
// records the file on the session.
#include "recording/session_recording.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "db/db.hpp"
#include "domain/session.hpp"
#include "lib/log.hpp"
#include "recording/devices.hpp"
#include "recording/recording.hpp"
#include "recording/recording_manager.hpp"
#include "sessions/sessions.hpp"
#include "util/fd.hpp"

namespace tess {
namespace {

constexpr auto kKeeperWait = std::chrono::seconds(3);

// Recordings hold clinical audio: the folder is the owner's alone, whatever made it first.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(std::strerror(errno));
  return {};
}

// The file exists with mode 0600 before the writer opens it (the writer keeps the mode of a
// file that is there), so no byte of audio is ever readable by others.
std::expected<void, std::string> make_private_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(std::strerror(errno));
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(std::strerror(errno));
  return {};
}

}  // namespace

Json to_json(const StartRecordingResult& r) {
  Json j = Json::object();
  j["session_id"] = r.session_id;
  j["patient_id"] = r.patient_id;
  j["loopback"] = std::string(loopback_status_text(r.loopback));
  return j;
}

Json to_json(const StopRecordingResult& r) {
  Json j = Json::object();
  j["session"] = session_to_json(r.session);
  j["write_errors"] = r.write_errors;
  return j;
}

FarEndReport far_end_report(const CaptureActivity& a) {
  const std::uint64_t rate = a.sample_rate;
  const auto heard_at = a.far_end_heard_at.load();
  const auto mic = a.mic_samples.load();
  const auto voiced = a.mic_voiced_samples.load();
  const auto rebinds = a.rebinds.load();
  FarEndReport r;
  r.total_sec = mic / rate;
  if (heard_at == CaptureActivity::kNever) {
    r.voiced_since_sec = voiced / rate;
    r.rebinds_since = rebinds;
    return r;
  }
  r.heard = true;
  r.last_heard_sec = heard_at / rate;
  const auto voiced_then = a.voiced_at_far_end_heard.load();
  r.voiced_since_sec = (voiced > voiced_then ? voiced - voiced_then : 0) / rate;
  const auto rebinds_then = a.rebinds_at_far_end_heard.load();
  r.rebinds_since = rebinds > rebinds_then ? rebinds - rebinds_then : 0;
  return r;
}

AudioLayoutDecision decide_audio_layout(bool far_end_active, bool far_end_died,
                                        bool far_end_delivered, const CaptureActivity& activity) {
  AudioLayoutDecision d;
  if (!far_end_active) return d;
  const auto report = far_end_report(activity);
  const auto threshold = far_end_lost_threshold_secs();
  const auto gap =
      report.total_sec > report.last_heard_sec ? report.total_sec - report.last_heard_sec : 0;
  const bool lost = report.heard && report.voiced_since_sec >= 30 && gap > threshold;
  if (lost) {
    d.far_end_lost_at_sec = report.last_heard_sec;
    log::warn(
        kRecordingLog, "Far end lost: last client audio at {} of {}; {} rebinds during the gap",
        format_mm_ss(report.last_heard_sec), format_mm_ss(report.total_sec), report.rebinds_since);
  }
  if (far_end_died) {
    log::warn(kRecordingLog,
              "Loopback died mid-session — finalizing as mono layout (whole-session acoustic "
              "attribution, TESS-319)");
  } else if (lost) {
    log::warn(kRecordingLog,
              "Far end lost mid-session — finalizing as mono layout (whole-session acoustic "
              "attribution, TESS-547)");
  } else if (far_end_delivered) {
    d.layout = spelling(AudioLayout::Split);
  } else {
    log::warn(kRecordingLog,
              "Loopback never delivered a sample — finalizing as mono layout (far end was not "
              "captured, TESS-332)");
  }
  return d;
}

std::expected<void, std::string> check_num_speakers(std::int64_t num_speakers) {
  if (num_speakers < 1 || num_speakers > kMaxSpeakers) {
    return std::unexpected(fmt::format("The number of speakers must be between 1 and {}, not {}.",
                                       kMaxSpeakers, num_speakers));
  }
  return {};
}

namespace {

// The arguments that are refused before anything is touched.
std::expected<void, std::string> check_start_args(const StartRecordingArgs& args) {
  if (!session_setting_from(args.session_setting)) {
    return std::unexpected(fmt::format("Invalid session setting: {}", args.session_setting));
  }
  // Narrowed below for the live transcription; a count out of range is refused before any row.
  return check_num_speakers(args.num_speakers);
}

// The recording is sealed as it is written, so without the key there is no recording.
std::expected<DataKey, std::string> audio_key_for_recording(const std::filesystem::path& app_data) {
  auto key = load_encryption_key(app_data);
  if (!key) {
    log::error(kRecordingLog, "Could not read encryption key for audio: {}", key.error());
    return std::unexpected(fmt::format("Could not read encryption key for audio: {}", key.error()));
  }
  return key;
}

std::expected<Session, std::string> create_recorded_session(AppDb& db,
                                                            const StartRecordingArgs& args) {
  NewSession fields;
  fields.patient_id = args.patient_id;
  fields.session_type = args.session_type;
  fields.num_speakers = args.num_speakers;
  fields.session_setting = args.session_setting;
  // Times are a pair: a start or an end alone is ignored, and the row is stamped with the clock
  // as if neither had been given.
  if (args.started_at && args.ended_at)
    fields.times = SessionTimes{*args.started_at, *args.ended_at};
  fields.cpt_code = args.cpt_code;
  return create_session(db, fields);
}

struct Microphone {
  platform::AudioSource device;
  std::uint32_t rate = 0;
};

std::expected<Microphone, std::string> open_microphone(platform::AudioBackend& backend,
                                                       AppDb& db) {
  auto device = select_input_device(backend, db);
  if (!device) return std::unexpected(std::move(device.error()));
  auto format = backend.default_input_config(*device);
  if (!format) return std::unexpected(fmt::format("Cannot access microphone: {}", format.error()));
  return Microphone{std::move(*device), format->sample_rate};
}

// The sealed file the recording is written to, created private at `requested` first; its path
// (the encoder may pick another name) and its writer go into `rec`.
std::expected<void, std::string> open_recording_file(ActiveRecording& rec,
                                                     const std::filesystem::path& requested,
                                                     std::uint32_t rate, std::uint32_t channels,
                                                     const DataKey& key) {
  if (auto made = make_private_file(requested); !made) {
    return std::unexpected(fmt::format("Failed to create recording file: {}", made.error()));
  }
  auto writer =
      AudioFileWriter::create(requested, std::max(rate, 1u), channels, sealed_audio_sinks(key));
  if (!writer)
    return std::unexpected(fmt::format("Failed to create recording file: {}", writer.error()));
  rec.audio_path = writer->file_path(requested);
  if (rec.audio_path != requested) {
    std::error_code ec;
    std::filesystem::remove(requested, ec);  // the empty placeholder of the encoder's file
    ::chmod(rec.audio_path.c_str(), 0600);
  }
  rec.writer = std::make_shared<SharedWriter>(std::move(*writer));
  return {};
}

// The microphone's capture job, which writes both lanes into `rec`'s file and feeds the live
// transcription; it takes over the loopback capture.
std::expected<Job, std::string> start_capture(AppHandle& app, platform::AudioBackend& backend,
                                              platform::AudioSource device,
                                              const ActiveRecording& rec, LoopbackHandle loopback,
                                              bool far_end_active, SignalReceiver stop_rx,
                                              SignalSender done_tx) {
  MicCaptureArgs mic;
  mic.backend = &backend;
  mic.device = std::move(device);
  mic.state.app = &app;
  mic.state.writer = rec.writer;
  if (rec.streaming) {
    mic.state.primary_lane = rec.streaming->first_lane;
    mic.state.loopback_lane = rec.streaming->loopback_lane;
  }
  mic.state.far_end = loopback.far_end;
  mic.state.split = far_end_active;
  mic.state.far_end_delivered = rec.far_end_delivered;
  mic.state.activity = rec.activity;
  mic.state.paused = rec.paused;
  mic.stop_rx = std::move(stop_rx);
  mic.done_tx = std::move(done_tx);
  mic.loopback = std::move(loopback);
  return start_mic_capture(app.jobs(), std::move(mic));
}

// A recording still running at the quit is let go as a crash would leave it (the start-up
// sweep recovers it), so that its capture and live lanes end before the jobs are waited for.
void release_recording_at_quit(AppHandle& app, RecordingManager& manager) {
  std::call_once(manager.quit_hook, [&app] {
    app.jobs().on_quit([&app] {
      auto registered = app.state().shared<RecordingManager>();
      if (!registered || !is_recording(*registered)) return;
      log::warn(kRecordingLog, "A recording was still running at the quit; it is kept for recovery");
      (void)abandon_recording(*registered);
    });
  });
}

}  // namespace

std::expected<StartRecordingResult, std::string> start_recording(AppHandle& app, AppDb& db,
                                                                 RecordingManager& manager,
                                                                 platform::AudioBackend& backend,
                                                                 const StartRecordingArgs& args) {
  if (auto ok = check_start_args(args); !ok) return std::unexpected(ok.error());

  auto slot = manager.active.lock();
  if (!slot) return std::unexpected(slot.error());
  if (**slot) {
    return std::unexpected(
        std::string("A recording is already active. Stop it before starting a new one."));
  }
  // What would compete with the recording for the machine gives way; a start refused above
  // leaves it running.
  auto* hook = app.state().get<RecordingStartHook>();
  if (hook != nullptr && hook->before_start) hook->before_start(app);

  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(std::move(app_data.error()));
  auto key = audio_key_for_recording(*app_data);
  if (!key) return std::unexpected(std::move(key.error()));

  auto session = create_recorded_session(db, args);
  if (!session) return std::unexpected(std::move(session.error()));
  if (hook != nullptr && hook->session_created) hook->session_created(app, session->id);

  const auto folder = recordings_folder(*app_data);
  if (auto made = make_private_folder(folder); !made) return std::unexpected(made.error());
  const auto requested = folder / (session->id + ".m4a");

  auto mic = open_microphone(backend, db);
  if (!mic) return std::unexpected(std::move(mic.error()));
  const std::uint32_t rate = mic->rate;

  auto rec = std::make_unique<ActiveRecording>();
  rec->activity = std::make_shared<CaptureActivity>(rate);
  auto loopback = start_loopback_capture(app, db, args.session_setting, mic->device, rate,
                                         rec->paused, rec->far_end_died, rec->activity);
  const LoopbackStatus status = loopback.status;
  const bool far_end_active = loopback.far_end != nullptr;
  const std::uint32_t channels = far_end_active ? 2 : 1;
  if (far_end_active) {
    log::warn(kRecordingLog,
              "Recording: channel-split capture ACTIVE (stereo file, L=mic R=loopback)");
  }

  if (auto opened = open_recording_file(*rec, requested, rate, channels, *key); !opened) {
    return std::unexpected(std::move(opened.error()));
  }

  if (auto* live = app.state().get<LiveTranscriptionStart>(); live != nullptr && live->start) {
    rec->streaming = live->start(app, db, session->id, rate,
                                 static_cast<std::uint32_t>(args.num_speakers), args.session_type,
                                 far_end_active);
  }

  auto [stop_tx, stop_rx] = make_signal();
  auto [done_tx, done_rx] = make_signal();
  auto keeper = start_capture(app, backend, std::move(mic->device), *rec, std::move(loopback),
                              far_end_active, std::move(stop_rx), std::move(done_tx));
  if (!keeper) return std::unexpected(std::move(keeper.error()));

  rec->session_id = session->id;
  rec->patient_id = args.patient_id;
  rec->sample_rate = rate;
  rec->far_end_active = far_end_active;
  rec->stop_tx.emplace(std::move(stop_tx));
  if (auto done = rec->keeper_done_rx.lock()) (*done)->emplace(std::move(done_rx));
  rec->keeper = std::move(*keeper);
  rec->started_at = MonoClock::now();
  **slot = std::move(rec);
  { auto released = std::move(slot); }
  manager.recording_changed.notify();
  release_recording_at_quit(app, manager);
  return StartRecordingResult{session->id, args.patient_id, status};
}

namespace {

// Step by step after the recording has left the manager; any failure leaves the rest undone
// and the recording is released with `rec`.
std::expected<StopRecordingResult, std::string> finish_recording(AppHandle& app, AppDb& db,
                                                                 ActiveRecording& rec) {
  const auto recorded = recorded_time(rec);
  if (!recorded) return std::unexpected(recorded.error());
  const auto duration_sec = std::chrono::duration_cast<std::chrono::seconds>(*recorded).count();

  if (rec.stop_tx) rec.stop_tx->send();
  auto done = rec.keeper_done_rx.lock();
  if (!done) return std::unexpected(done.error());
  if (**done) (void)(*done)->value().wait_for(kKeeperWait);

  {
    auto slot = rec.writer->writer.lock();
    if (!slot) return std::unexpected(slot.error());
    std::optional<AudioFileWriter> taken = std::move(**slot);
    (*slot)->reset();
    if (taken) {
      if (auto finished = std::move(*taken).finalize(); !finished) {
        return std::unexpected(finished.error());
      }
    }
  }
  const std::uint64_t write_errors = rec.writer->write_errors.load();
  if (write_errors > 0) {
    log::warn(kRecordingLog, "Recording file: {} block(s) could not be written; the audio has gaps",
              write_errors);
  }

  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(std::move(app_data.error()));
  // Nothing is left to encrypt: the writer sealed every chunk as it wrote it, and the final
  // chunk as it finalized.

  auto relative = relative_audio_path(rec.audio_path, *app_data);
  if (!relative) return std::unexpected(std::string("Could not compute relative audio path"));

  const auto layout = decide_audio_layout(rec.far_end_active, rec.far_end_died->load(),
                                          rec.far_end_delivered->load(), *rec.activity);
  log::warn(kRecordingLog, "Recording finalized: audio_layout={}", layout.layout);
  auto session = attach_session_recording(db, rec.session_id, *relative, duration_sec,
                                          rec.sample_rate, layout.layout);
  if (!session) return std::unexpected(std::move(session.error()));
  if (layout.far_end_lost_at_sec) {
    session = set_far_end_lost_at(db, rec.session_id,
                                  static_cast<std::int64_t>(*layout.far_end_lost_at_sec));
    if (!session) return std::unexpected(std::move(session.error()));
  }

  if (rec.streaming) {
    auto& s = *rec.streaming;
    s.flusher_stop_tx.reset();
    auto send_final = [&](ChunkBuffer& lane, StreamChannel channel, std::string_view line) {
      if (send_final_chunk(*s.chunk_tx, lane, channel, rec.session_id, s.lane_rate) ==
          SendResult::Closed) {
        log::error(kRecordingLog, fmt::runtime(line), kClosedChannelText);
      }
    };
    send_final(*s.first_lane, s.loopback_lane ? StreamChannel::Mic : StreamChannel::Mix,
               "Failed to send final chunk to worker: {}");
    if (s.loopback_lane) {
      send_final(*s.loopback_lane, StreamChannel::Loopback,
                 "Failed to send final loopback chunk to worker: {}");
    }
    rec.streaming.reset();
  }
  return StopRecordingResult{std::move(*session), write_errors};
}

}  // namespace

std::expected<StopRecordingResult, std::string> stop_recording(AppHandle& app, AppDb& db,
                                                               RecordingManager& manager) {
  std::unique_ptr<ActiveRecording> rec;
  {
    auto slot = manager.active.lock();
    if (!slot) return std::unexpected(slot.error());
    if (!**slot) return std::unexpected(std::string("No active recording"));
    rec = std::move(**slot);
  }
  manager.recording_changed.notify();
  return finish_recording(app, db, *rec);
}

}  // namespace tess
