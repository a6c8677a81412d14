// Importing an audio file recorded elsewhere (a phone, a dictation recorder, a call program) as
// a new session. The source is decoded where it lies, to prove that transcription will be able
// to read it and to measure it, and then encrypted piece by piece into a temporary file of the
// recordings folder that takes the session's name only once it is whole: no plain copy of the
// audio is ever written. The row carries its provenance from creation and becomes 'recorded'
// only after the rename, so an import cut off at any moment leaves a row in 'recording' that the
// start-up sweep deletes with its files, or the complete session. Whatever fails after the row
// exists takes the row and the file with it.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "audio_io/audio_io.hpp"
#include "domain/recording_paths.hpp"
#include "domain/session.hpp"
#include "lib/log.hpp"
#include "lib/user_files.hpp"
#include "recording/recording.hpp"
#include "recording/session_recording.hpp"
#include "sessions/sessions.hpp"
#include "util/calendar.hpp"
#include "util/fd.hpp"
#include "util/util.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "app_lib::sessions";
constexpr std::string_view kProgressEvent = "recording-import-progress";
constexpr std::string_view kImportedEvent = "session-imported";
// The copy's extension always comes from this list, never from the source name as it stands.
constexpr std::array<std::string_view, 3> kAcceptedExtensions = {"m4a", "mp3", "wav"};

constexpr std::string_view kInvalidSetting = "Invalid session setting: {}";
constexpr std::string_view kUnsupportedType =
    "Unsupported file type. Supported audio formats: .m4a, .mp3, .wav";
constexpr std::string_view kAlreadyEncrypted =
    "This file is a Tessarine-encrypted session recording — it can't be              imported as "
    "new audio. Open its original session instead.";
constexpr std::string_view kCopyFailed = "Could not copy the file: {}";
constexpr std::string_view kDecodeFailed = "Could not decode the audio file: {}";
constexpr std::string_view kKeyUnreadable = "Could not read encryption key for imported audio: {}";
constexpr std::string_view kEncryptFailed = "Failed to encrypt imported audio: {}";
constexpr std::string_view kTaskFailed = "Import task failed: {}";
constexpr std::string_view kDisappeared = "Session disappeared during import";
// What follows "Could not decode the audio file: " when the audio is not what a recording is.
constexpr std::string_view kNotDecodable =
    "it is damaged, or it is not audio of the kind its name says.";
constexpr std::string_view kNoChannels = "it has no audio channels.";
constexpr std::string_view kNoAudio = "it holds no audio.";
constexpr std::string_view kImplausibleRate =
    "it gives a sample rate of {} Hz, and a recording has between 8,000 and 384,000.";
constexpr std::string_view kHeaderBeyondData =
    "its header claims {} seconds of audio but the file holds {}; it is cut off or damaged.";
constexpr std::string_view kTooLong = "it would last {} hours, longer than any session.";
// The rates that capture devices and audio files really use lie well inside these bounds.
constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 384000;
constexpr std::int64_t kMaxSessionSeconds = 24 * 3600;
constexpr std::string_view kSourceChanged = "the file changed while it was being imported";
// A WAV of three hours in CD quality is about 1.8 GB; compressed audio is a small part of that.
constexpr std::uint64_t kMaxAudioBytes = std::uint64_t{2} << 30;
constexpr ImportRules kAudioRules{
    .extensions = kAcceptedExtensions,
    .max_bytes = kMaxAudioBytes,
    .what = "an audio file",
    .unsupported = kUnsupportedType,
    .failure = kCopyFailed,
};

struct ImportedAudio {
  std::int64_t duration_sec = 0;
  std::uint32_t sample_rate = 0;
};

void emit_import_progress(AppHandle& app, std::string_view stage) {
  (void)app.emit(kProgressEvent, Json{{"stage", stage}});
}

// The import's source, open for reading, and what it was when it was opened.
struct ImportSource {
  UniqueFd fd;
  struct stat opened {};
};

// What the checked source was when it was opened, for the check after encryption.
std::expected<ImportSource, std::string> opened_source(UniqueFd fd) {
  ImportSource opened{std::move(fd), {}};
  if (::fstat(opened.fd.get(), &opened.opened) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return opened;
}

// Whether the path still names the file that was opened, with the length and modification
// time it had then: the bytes encrypted are then the bytes decoded.
bool source_unchanged(const ImportSource& source, const fs::path& path, std::uint64_t encrypted) {
  struct stat now {};
  struct stat named {};
  if (::fstat(source.fd.get(), &now) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  const auto same_time = [](const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
  };
  return named.st_dev == now.st_dev && named.st_ino == now.st_ino &&
         now.st_size == source.opened.st_size && same_time(now, source.opened) &&
         encrypted == static_cast<std::uint64_t>(source.opened.st_size);
}

// Decodes the source open at `fd` as a file of the accepted `extension`, through to its end
// and in bounded memory, and measures it in whole seconds of frames (the mono samples that
// transcription will read). Audio no recording can be is refused with a plain sentence; the
// reader's own text goes to the log, which never sees the source's name.
std::expected<ImportedAudio, std::string> measure_source(int fd, std::string_view extension) {
  const auto refused = [](std::string_view reason) {
    return std::unexpected(fmt::format(kDecodeFailed, reason));
  };
  auto source = DescriptorSource::of(fd);
  if (!source) return std::unexpected(fmt::format(kCopyFailed, source.error()));
  auto measured = measure_audio_source(*source, extension, fmt::format("import.{}", extension));
  if (!measured) {
    log::warn(kLogTarget, "Recording import: the .{} file does not decode: {}", extension,
              measured.error());
    // The length refusal of the decoder says what to do about it; it is shown as it is.
    if (is_decoded_length_refusal(measured.error())) return refused(measured.error());
    return refused(kNotDecodable);
  }
  const AudioMeasure& audio = *measured;
  if (audio.channels == 0) return refused(kNoChannels);
  if (audio.sample_rate < kMinRate || audio.sample_rate > kMaxRate) {
    return refused(fmt::format(kImplausibleRate, audio.sample_rate));
  }
  // The WAV reader accepts a file without samples; as a session it would hold no audio.
  if (audio.frames == 0) return refused(kNoAudio);
  const double seconds = static_cast<double>(audio.frames) / audio.sample_rate;
  // A header that claims much more than the file holds is a cut-off copy or a forged header;
  // the same tolerance as the decoder's own length check.
  if (audio.declared_seconds > 1.0 && seconds < audio.declared_seconds * 0.95) {
    return refused(fmt::format(kHeaderBeyondData, std::llround(audio.declared_seconds),
                               std::llround(seconds)));
  }
  const auto whole_seconds = static_cast<std::int64_t>(audio.frames / audio.sample_rate);
  if (whole_seconds > kMaxSessionSeconds) {
    return refused(fmt::format(kTooLong, whole_seconds / 3600));
  }
  return ImportedAudio{whole_seconds, audio.sample_rate};
}

// The file work of an import: open, decode, encrypt into place. Without the key, or when the
// encryption fails, the import is refused: an imported recording is never kept unencrypted.
std::expected<ImportedAudio, std::string> import_recording_task(AppHandle& app,
                                                                UniqueFd source_fd,
                                                                const fs::path& source,
                                                                std::string_view extension,
                                                                const fs::path& dest,
                                                                const fs::path& app_data_dir) {
  auto opened = opened_source(std::move(source_fd));
  if (!opened) return std::unexpected(fmt::format(kCopyFailed, opened.error()));

  emit_import_progress(app, "validating");
  // Only the length and the rate are kept of the decode.
  auto audio = measure_source(opened->fd.get(), extension);
  if (!audio) return audio;

  emit_import_progress(app, "encrypting");
  auto key = load_encryption_key(app_data_dir);
  if (!key) {
    log::warn(kLogTarget, kKeyUnreadable, key.error());
    return std::unexpected(fmt::format(kKeyUnreadable, key.error()));
  }
  // Sealed in chunks, so that transcription reads it back a chunk at a time however long it is.
  auto encrypted = seal_audio_stream(opened->fd.get(), dest, *key);
  if (!encrypted) {
    log::warn(kLogTarget, kEncryptFailed, encrypted.error());
    return std::unexpected(fmt::format(kEncryptFailed, encrypted.error()));
  }
  if (!source_unchanged(*opened, source, *encrypted)) {
    return std::unexpected(fmt::format(kCopyFailed, kSourceChanged));
  }
  return audio;
}

// The task with whatever escapes it (memory for a long decode, above all) as its failure.
std::expected<ImportedAudio, std::string> run_import_task(AppHandle& app, UniqueFd source_fd,
                                                          const fs::path& source,
                                                          std::string_view extension,
                                                          const fs::path& dest,
                                                          const fs::path& app_data_dir) {
  try {
    return import_recording_task(app, std::move(source_fd), source, extension, dest, app_data_dir);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format(kTaskFailed, e.what()));
  }
}

std::expected<void, std::string> delete_import_row(AppDb& db, std::string_view id) {
  static constexpr std::string_view kSql = R"sql(DELETE FROM sessions WHERE id = ?1;)sql";
  return write_only(db, kSql, id);
}

// Takes back a failed import when it goes out of scope: first the copy, then the row. Disarmed
// once the import has succeeded.
class ImportRollback {
 public:
  ImportRollback(AppDb& db, std::string session_id) : db_(db), id_(std::move(session_id)) {}
  ImportRollback(const ImportRollback&) = delete;
  ImportRollback& operator=(const ImportRollback&) = delete;
  ~ImportRollback() {
    if (armed_) undo();
  }
  void track_copy(fs::path copy) { copy_ = std::move(copy); }
  void dismiss() { armed_ = false; }

 private:
  void undo() noexcept {
    try {
      if (!copy_.empty()) {
        std::error_code ec;
        fs::remove(copy_, ec);
        if (ec) {
          log::warn(kLogTarget, "Could not remove the copy of a failed import {}: {}",
                    copy_.filename().string(), ec.message());
        }
      }
      (void)delete_import_row(db_, id_);
    } catch (...) {
      // Nothing more can be done here; the start-up sweep settles a row left in 'recording'.
    }
  }

  AppDb& db_;
  std::string id_;
  fs::path copy_;
  bool armed_ = true;
};

// The documented times asked for, in the stored form: the start, and the end when one is given
// with it (an end without a start is not used).
struct RequestedTimes {
  std::string started_at;
  std::optional<std::string> ended_at;
};

// Checked before anything is made. A text that is no date-time at all is ignored, and the
// session keeps its date without explicit times. A date-time that cannot be (February 30, a
// second of 60, a time outside the sessions' range), or an end that is not after the start,
// refuses the import with its text rather than silently dropping the times the user entered.
std::expected<std::optional<RequestedTimes>, std::string> requested_times(
    const std::optional<std::string>& started_at, const std::optional<std::string>& ended_at) {
  if (!started_at) return std::nullopt;
  if (!has_rfc3339_form(*started_at) || (ended_at && !has_rfc3339_form(*ended_at))) {
    return std::nullopt;
  }
  if (ended_at) {
    auto stored = stored_session_times({*started_at, *ended_at});
    if (!stored) return std::unexpected(std::move(stored.error()));
    return RequestedTimes{std::move(stored->started_at), std::move(stored->ended_at)};
  }
  auto start = parse_session_timestamp(*started_at);
  if (!start) return std::unexpected(std::move(start.error()));
  return RequestedTimes{std::move(*start), std::nullopt};
}

// The times the session stores: as asked for, or the start and the start plus the length of the
// audio. Nothing without a start, or when the audio is too short to end after it.
std::optional<SessionTimes> import_times(const std::optional<RequestedTimes>& requested,
                                         std::int64_t duration_sec) {
  if (!requested) return std::nullopt;
  if (requested->ended_at) return SessionTimes{requested->started_at, *requested->ended_at};
  auto seconds = stored_time_seconds(requested->started_at);
  auto end = seconds ? format_stored_time(*seconds + duration_sec) : std::nullopt;
  // The stored form has a fixed width, so comparing the texts compares the instants.
  if (!end || *end <= requested->started_at) return std::nullopt;
  return SessionTimes{requested->started_at, std::move(*end)};
}

// The import's one write: 'recorded' with the copy, its length and rate, the date at noon, and
// the documented times in the same statement (the start then stands for the date).
std::expected<Session, std::string> mark_imported(AppDb& db, std::string_view id,
                                                  std::string_view audio_path,
                                                  const ImportedAudio& audio, std::string_view noon,
                                                  const std::optional<SessionTimes>& times) {
  static constexpr std::string_view kSql = R"sql(
UPDATE sessions
SET status = 'recorded', source = 'imported-recording', audio_path = ?1, duration_sec = ?2,
    sample_rate = ?3, audio_layout = 'mono', recorded_at = COALESCE(?6, ?4), started_at = ?6,
    ended_at = ?7, updated_at = datetime('now')
WHERE id = ?5;)sql";
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  if (times) {
    started_at = times->started_at;
    ended_at = times->ended_at;
  }
  return write_and_read_back(
      db, id, kSql, kDisappeared, audio_path, audio.duration_sec,
      static_cast<std::int64_t>(audio.sample_rate), noon, id, started_at, ended_at);
}

CommandResult import_recording_command(CallContext& c) {
  TESS_TRY(patient_id, c.required<std::string>("patientId"));
  TESS_TRY(file_path, c.required<std::string>("filePath"));
  TESS_TRY(session_setting, c.required<std::string>("sessionSetting"));
  TESS_TRY(recorded_date, c.required<std::string>("recordedDate"));
  TESS_TRY(started_at, c.optional<std::string>("startedAt"));
  TESS_TRY(ended_at, c.optional<std::string>("endedAt"));
  TESS_TRY(db, c.state<AppDb>("db"));
  // A failed import may be retried with the same file: the grant is spent only by a success.
  TESS_TRY(session, with_dialog_grant(c.app(), DialogKind::Open, file_path, [&] {
             return import_recording(c.app(), *db,
                                     RecordingImport{.patient_id = patient_id,
                                                     .file_path = file_path,
                                                     .session_setting = session_setting,
                                                     .recorded_date = recorded_date,
                                                     .started_at = started_at,
                                                     .ended_at = ended_at});
           }));
  return session_to_json(session);
}

}  // namespace

std::expected<Session, std::string> import_recording(AppHandle& app, AppDb& db,
                                                     const RecordingImport& request) {
  if (!session_setting_from(request.session_setting)) {
    return std::unexpected(fmt::format(kInvalidSetting, request.session_setting));
  }
  // The source is checked before anything is created: a pipe, a device, a file of the app's own
  // or one beyond the size cap is refused here with nothing left behind.
  auto checked = open_user_file(app.folders(), request.file_path, kAudioRules);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const fs::path source(request.file_path);
  const std::string extension = checked->extension;
  if (is_encrypted_audio_file(source)) return std::unexpected(std::string(kAlreadyEncrypted));
  auto date = read_session_date(request.recorded_date);
  if (!date) return std::unexpected(std::move(date.error()));
  const std::string noon = session_noon_timestamp(*date);
  auto requested = requested_times(request.started_at, request.ended_at);
  if (!requested) return std::unexpected(std::move(requested.error()));

  auto created = create_session(db, NewSession{.patient_id = request.patient_id,
                                               .session_type = "individual",
                                               .num_speakers = 2,
                                               .session_setting = request.session_setting,
                                               .source = std::string(kImportedRecordingSource)});
  if (!created) return std::unexpected(std::move(created.error()));
  ImportRollback rollback(db, created->id);

  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(std::move(app_data.error()));
  const fs::path folder = recordings_folder(*app_data);
  if (auto made = ensure_private_folder(folder); !made) {
    return std::unexpected(made.error().message());
  }

  // The name is the new session's id and an extension of the accepted list: nothing of the
  // source's name reaches the path.
  const std::string file_name = fmt::format("{}.{}", created->id, extension);
  const fs::path dest = folder / file_name;
  rollback.track_copy(dest);
  emit_import_progress(app, "copying");
  // The source's name and folder often carry a client's name: the log gets its kind and size.
  std::error_code size_error;
  const std::uintmax_t source_bytes = fs::file_size(source, size_error);
  log::warn(kLogTarget, "Recording import for session {}: .{} file of {} bytes", created->id,
            extension, size_error ? 0 : source_bytes);
  // This body already runs as a task of its own, so the file work runs here, on the same
  // worker thread, rather than waiting on another task of the same small pool.
  auto audio = run_import_task(app, std::move(checked->fd), source, extension, dest, *app_data);
  if (!audio) return std::unexpected(std::move(audio.error()));

  const auto times = import_times(*requested, audio->duration_sec);
  const std::string audio_path = (fs::path(kRecordingsFolder) / file_name).string();
  auto session = mark_imported(db, created->id, audio_path, *audio, noon, times);
  if (!session) return std::unexpected(std::move(session.error()));

  rollback.dismiss();
  (void)app.emit(kImportedEvent, session_payload(*session));
  return session;
}

std::vector<CommandSpec> recording_import_commands() {
  return {
      {"cmd_import_recording", Mode::Async, import_recording_command, Lane::Background,
          {
              {"patientId", "string"},
              {"filePath", "string"},
              {"sessionSetting", "SessionSetting"},
              {"recordedDate", "string"},  // the session's day, "YYYY-MM-DD"
              {"startedAt", "string", Presence::Omittable},
              {"endedAt", "string", Presence::Omittable},
          },
          "Session"},
  };
}

}  // namespace tess
