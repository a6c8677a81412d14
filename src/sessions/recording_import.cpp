// Importing an audio file recorded elsewhere (a phone, a dictation recorder, a call program) as
// a new session. The file is copied into the recordings folder under the session's id, decoded
// to prove that transcription will be able to read it and to measure it, and encrypted before
// the session is marked recorded. Whatever fails after the row exists takes the row and the
// copy with it, so a failed import never leaves clinical audio in the clear, nor a half-made
// session.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "lib/log.hpp"
#include "lib/user_files.hpp"
#include "recording/recording.hpp"
#include "sessions/internal.hpp"
#include "sessions/sessions.hpp"
#include "util/fd.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "app_lib::sessions";
constexpr std::string_view kProgressEvent = "recording-import-progress";
constexpr std::string_view kImportedEvent = "session-imported";
constexpr std::string_view kRecordingsFolder = "recordings";
// The copy's extension always comes from this list, never from the source name as it stands.
constexpr std::array<std::string_view, 3> kAcceptedExtensions = {"m4a", "mp3", "wav"};

constexpr std::string_view kInvalidSetting = "Invalid session setting: {}";
constexpr std::string_view kUnsupportedType =
    "Unsupported file type. Supported audio formats: .m4a, .mp3, .wav";
constexpr std::string_view kAlreadyEncrypted =
    "This file is a Tessarine-encrypted session recording — it can't be              imported as "
    "new audio. Open its original session instead.";
constexpr std::string_view kInvalidDate = "Invalid session date (expected YYYY-MM-DD).";
constexpr std::string_view kCopyFailed = "Could not copy the file: {}";
constexpr std::string_view kDecodeFailed = "Could not decode the audio file: {}";
constexpr std::string_view kKeyUnreadable = "Could not read encryption key for imported audio: {}";
constexpr std::string_view kEncryptFailed = "Failed to encrypt imported audio: {}";
constexpr std::string_view kTaskFailed = "Import task failed: {}";
constexpr std::string_view kDisappeared = "Session disappeared during import";
constexpr std::string_view kZeroSamples = "Audio decoded zero samples from {}";
constexpr std::string_view kNotRegularFile = "not a regular file";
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

// Copies the source byte for byte to `dest`, replacing a file of that name. Only a regular file
// is read (a pipe or a device named like an audio file would hang the import or copy without
// end), and the copy is made with mode 0600: it holds clinical audio in the clear until it is
// encrypted. The failure is the system's text.
std::expected<void, std::string> copy_source(const fs::path& source, const fs::path& dest) {
  auto failure = [](int code) { return std::unexpected(std::string(std::strerror(code))); };
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) return failure(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return failure(errno);
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFile));
  UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return failure(errno);
  if (::fchmod(out.get(), 0600) != 0) return failure(errno);
  std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno);
    if (n == 0) break;
    const auto piece = std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(n));
    if (const int err = write_all(out.get(), piece); err != 0) return failure(err);
  }
  if (const int err = out.close(); err != 0) return failure(err);
  return {};
}

// The file work of an import: copy, decode, encrypt. Without the key, or when the encryption
// fails, the import is refused: an imported recording is never kept unencrypted.
std::expected<ImportedAudio, std::string> import_recording_task(AppHandle& app,
                                                                const fs::path& source,
                                                                const fs::path& dest,
                                                                const fs::path& app_data_dir) {
  if (auto copied = copy_source(source, dest); !copied) {
    return std::unexpected(fmt::format(kCopyFailed, copied.error()));
  }

  emit_import_progress(app, "validating");
  ImportedAudio audio;
  {
    auto decoded = load_recording_mono(
        dest, [](const fs::path& folder) { return load_encryption_key(folder); });
    if (!decoded) return std::unexpected(fmt::format(kDecodeFailed, decoded.error()));
    // The WAV reader accepts a file without samples; as a session it would hold no audio.
    if (decoded->samples.empty()) {
      return std::unexpected(fmt::format(kDecodeFailed, fmt::format(kZeroSamples, dest.string())));
    }
    const std::int64_t rate = std::max<std::int64_t>(decoded->sample_rate, 1);
    audio.duration_sec = static_cast<std::int64_t>(decoded->samples.size()) / rate;
    audio.sample_rate = decoded->sample_rate;
  }  // the samples go before the encryption holds the whole file in memory

  emit_import_progress(app, "encrypting");
  auto key = load_encryption_key(app_data_dir);
  if (!key) {
    log::warn(kLogTarget, kKeyUnreadable, key.error());
    return std::unexpected(fmt::format(kKeyUnreadable, key.error()));
  }
  if (auto sealed = encrypt_audio_file(dest, *key); !sealed) {
    log::warn(kLogTarget, kEncryptFailed, sealed.error());
    return std::unexpected(fmt::format(kEncryptFailed, sealed.error()));
  }
  return audio;
}

// The task with whatever escapes it (memory for a long decode, above all) as its failure.
std::expected<ImportedAudio, std::string> run_import_task(AppHandle& app, const fs::path& source,
                                                          const fs::path& dest,
                                                          const fs::path& app_data_dir) {
  try {
    return import_recording_task(app, source, dest, app_data_dir);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format(kTaskFailed, e.what()));
  }
}

std::expected<void, std::string> delete_import_row(AppDb& db, std::string_view id) {
  static constexpr std::string_view kSql = R"sql(DELETE FROM sessions WHERE id = ?1;)sql";
  return sessions_detail::write_only(db, kSql, id);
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

// The documented times of an imported session in the stored form: the start as given and the
// end as given or, without one, the start plus the length of the audio. Nothing without a
// start, or when a time does not read or the end is not after the start; the session then
// keeps its date alone.
std::optional<SessionTimes> import_times(const std::optional<std::string>& started_at,
                                         const std::optional<std::string>& ended_at,
                                         std::int64_t duration_sec) {
  if (!started_at) return std::nullopt;
  if (ended_at) {
    auto stored = stored_session_times({*started_at, *ended_at});
    if (!stored) return std::nullopt;
    return std::move(*stored);
  }
  auto start = parse_session_timestamp(*started_at);
  if (!start) return std::nullopt;
  auto seconds = sessions_detail::stored_time_seconds(*start);
  auto end = seconds ? sessions_detail::format_stored_time(*seconds + duration_sec) : std::nullopt;
  // The stored form has a fixed width, so comparing the texts compares the instants.
  if (!end || *end <= *start) return std::nullopt;
  return SessionTimes{std::move(*start), std::move(*end)};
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
  return sessions_detail::write_and_read_back(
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
  TESS_CHECK(take_dialog_grant(c.app(), DialogKind::Open, file_path));
  TESS_TRY(session, import_recording(c.app(), *db,
                                     RecordingImport{.patient_id = patient_id,
                                                     .file_path = file_path,
                                                     .session_setting = session_setting,
                                                     .recorded_date = recorded_date,
                                                     .started_at = started_at,
                                                     .ended_at = ended_at}));
  return session_to_json(session);
}

}  // namespace

std::expected<Session, std::string> import_recording(AppHandle& app, AppDb& db,
                                                     const RecordingImport& request) {
  if (request.session_setting != "telehealth" && request.session_setting != "in-person") {
    return std::unexpected(fmt::format(kInvalidSetting, request.session_setting));
  }
  const fs::path source(request.file_path);
  // The source is checked before anything is created: a pipe, a device, a file of the app's own
  // or one beyond the size cap is refused here with nothing left behind.
  auto checked = open_user_file(app.folders(), request.file_path, kAudioRules);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::string extension = checked->extension;
  if (is_encrypted_audio_file(source)) return std::unexpected(std::string(kAlreadyEncrypted));
  auto date = parse_session_date(request.recorded_date);
  if (!date) return std::unexpected(std::string(kInvalidDate));
  const std::string noon = session_noon_timestamp(*date);

  auto created = create_session(db, NewSession{.patient_id = request.patient_id,
                                               .session_type = "individual",
                                               .num_speakers = 2,
                                               .session_setting = request.session_setting});
  if (!created) return std::unexpected(std::move(created.error()));
  ImportRollback rollback(db, created->id);

  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(std::move(app_data.error()));
  const fs::path folder = *app_data / kRecordingsFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());

  // The name is the new session's id and an extension of the accepted list: nothing of the
  // source's name reaches the path.
  const std::string file_name = fmt::format("{}.{}", created->id, extension);
  const fs::path dest = folder / file_name;
  rollback.track_copy(dest);
  emit_import_progress(app, "copying");
  // This body already runs as a task of its own, so the file work runs here, on the same
  // worker thread, rather than waiting on another task of the same small pool.
  auto audio = run_import_task(app, source, dest, *app_data);
  if (!audio) return std::unexpected(std::move(audio.error()));

  const auto times = import_times(request.started_at, request.ended_at, audio->duration_sec);
  const std::string audio_path = (fs::path(kRecordingsFolder) / file_name).string();
  auto session = mark_imported(db, created->id, audio_path, *audio, noon, times);
  if (!session) return std::unexpected(std::move(session.error()));

  rollback.dismiss();
  (void)app.emit(kImportedEvent, session_payload(*session));
  return session;
}

std::vector<CommandSpec> recording_import_commands() {
  return {
      {"cmd_import_recording", Mode::Async, import_recording_command},
  };
}

}  // namespace tess
