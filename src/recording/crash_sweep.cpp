// The start-up pass over the sessions that an earlier run left in 'recording': the file of a
// crashed recording is found, made whole and encrypted and attached to its session; an
// unfinished import goes with its files.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "domain/recording_paths.hpp"
#include "lib/log.hpp"
#include "recording/recording.hpp"
#include "recording/session_recording.hpp"
#include "sessions/sessions.hpp"
#include "util/trim.hpp"

namespace tess {
namespace {

// ---- Crashed recordings ------------------------------------------------------------------------

struct StuckSession {
  std::string id;
  std::optional<std::string> transcript;
  std::string source;
};

std::expected<std::vector<StuckSession>, std::string> stuck_sessions(AppDb& db) {
  static constexpr std::string_view kSql = R"sql(
SELECT id, transcript, source FROM sessions WHERE status = 'recording' ORDER BY id;)sql";
  return db.with([&](SqlConnection& c) {
    return c.query_map(kSql, [](const SqlStatement& s) {
      return StuckSession{s.get<std::string>(0), s.get<std::optional<std::string>>(1),
                          s.get<std::string>(2)};
    });
  });
}

std::expected<std::int64_t, std::string> keep_crashed_recording(AppDb& db, std::string_view id,
                                                                std::string_view audio_path,
                                                                std::int64_t duration_sec,
                                                                std::int64_t sample_rate) {
  static constexpr std::string_view kSql = R"sql(
UPDATE sessions
SET audio_path = ?1, duration_sec = ?2, sample_rate = ?3, audio_layout = 'mono',
    status = 'recorded', updated_at = datetime('now')
WHERE id = ?4 AND status = 'recording';)sql";
  return db.with(
      [&](SqlConnection& c) { return c.execute(kSql, audio_path, duration_sec, sample_rate, id); });
}

std::expected<std::int64_t, std::string> rescue_partial_transcript(AppDb& db, std::string_view id) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE sessions SET status = 'transcribed' WHERE id = ?1 AND status = 'recording';)sql";
  return db.with([&](SqlConnection& c) { return c.execute(kSql, id); });
}

std::expected<std::int64_t, std::string> delete_stuck_session(AppDb& db, std::string_view id) {
  static constexpr std::string_view kSql =
      R"sql(DELETE FROM sessions WHERE id = ?1 AND status = 'recording';)sql";
  return db.with([&](SqlConnection& c) { return c.execute(kSql, id); });
}

// A recording file found for a session, with what its audio says.
struct FoundRecording {
  std::filesystem::path path;
  std::int64_t duration_sec = 0;
  std::uint32_t sample_rate = 0;
};

// The files `<id>.<extension>` directly in the folder, in name order. Links and folders are
// not recordings.
std::vector<std::filesystem::path> recording_candidates(const std::filesystem::path& folder,
                                                        std::string_view id) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    std::error_code status_ec;
    if (!it->is_regular_file(status_ec) || it->is_symlink(status_ec)) continue;
    if (path.has_extension() && path.stem() == id) found.push_back(path);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The data key, read once per sweep and only when a recording needs it.
class LazyKey {
 public:
  explicit LazyKey(std::filesystem::path app_data) : app_data_(std::move(app_data)) {}
  const std::expected<AudioKey, std::string>& get() {
    if (!key_) key_ = load_encryption_key(app_data_);
    return *key_;
  }

 private:
  std::filesystem::path app_data_;
  std::optional<std::expected<AudioKey, std::string>> key_;
};

// The first candidate that decodes to at least one frame. A file that holds no audio (cut off
// before its first complete block, or not audio at all) is no recording.
std::optional<FoundRecording> recording_with_audio(const std::filesystem::path& folder,
                                                   std::string_view id, LazyKey& key) {
  const AudioKeyLoader load_key =
      [&key](const std::filesystem::path&) -> std::expected<AudioKey, std::string> {
    return key.get();
  };
  for (const auto& path : recording_candidates(folder, id)) {
    auto audio = load_recording_mono(path, load_key);
    if (!audio || audio->samples.empty() || audio->sample_rate == 0) continue;
    // Rounded: a recording cut off at 1.6 s keeps 2 s, not 1.
    const auto seconds =
        static_cast<double>(audio->samples.size()) / static_cast<double>(audio->sample_rate);
    return FoundRecording{path, std::llround(seconds), audio->sample_rate};
  }
  return std::nullopt;
}

// Deletes the files an import cut off left under the session's name. Whatever lies there is
// not known to be whole until the import has marked its session recorded.
void remove_unfinished_import(const std::filesystem::path& folder, std::string_view id) {
  for (const auto& path : recording_candidates(folder, id)) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) {
      log::warn("app_lib::sessions", "Could not remove the file of an unfinished import {}: {}",
                path.filename().string(), ec.message());
    }
  }
}

// A sealed recording of the session that a crash cut off before its first whole chunk holds
// no audio, and once its session goes nothing points at it: it goes too. Only when the key
// could be read, so that a key problem is never taken for an empty file; files of any other
// kind are left where they are.
void remove_empty_sealed_recordings(const std::filesystem::path& folder, std::string_view id,
                                    LazyKey& key) {
  if (!key.get()) return;
  for (const auto& path : recording_candidates(folder, id)) {
    if (!is_encrypted_audio_file(path)) continue;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) {
      log::warn("app_lib::sessions", "Could not remove the empty recording {}: {}",
                path.filename().string(), ec.message());
    }
  }
}

// Whole and encrypted at rest like every finished recording: a sealed stream cut off by the
// crash is closed after its last whole chunk; a plain file an older version left is encrypted,
// or kept plain when it cannot be.
void complete_in_place(const std::filesystem::path& path, LazyKey& key) {
  const auto& data_key = key.get();
  if (!data_key) {
    log::warn("app_lib::sessions", "Could not read encryption key for audio: {}", data_key.error());
    return;
  }
  auto completed = complete_encrypted_audio_file(path, *data_key);
  if (!completed) {
    log::warn("app_lib::sessions", "Failed to encrypt audio file: {}", completed.error());
  } else if (!completed->complete) {
    log::warn("app_lib::sessions",
              "Recovered recording {}: kept {} chunk(s), {} byte(s) behind them dropped ({})",
              path.filename().string(), completed->chunks, completed->unreadable_bytes,
              completed->problem);
  }
}

}  // namespace

std::expected<CrashedRecordingSweep, std::string> sweep_crashed_recordings(
    AppDb& db, const std::filesystem::path& app_data) {
  auto stuck = stuck_sessions(db);
  if (!stuck) return std::unexpected(std::move(stuck.error()));
  const auto folder = recordings_folder(app_data);
  // Before the rows, so that no half-written encrypted file is taken for a recording below.
  if (auto swept = sweep_unfinished_encryptions(folder); !swept) {
    log::warn("app_lib::sessions", "Could not remove unfinished encrypted files: {}",
              swept.error());
  }
  LazyKey key(app_data);
  CrashedRecordingSweep result;
  for (const auto& session : *stuck) {
    if (session.source == kImportedRecordingSource) {
      // An import cut off before it marked its session: nothing of it stays, neither a row
      // that looks like a recording nor a file that may be shorter than the source.
      remove_unfinished_import(folder, session.id);
      auto deleted = delete_stuck_session(db, session.id);
      if (!deleted) return std::unexpected(std::move(deleted.error()));
      result.deleted += *deleted;
    } else if (auto found = recording_with_audio(folder, session.id, key)) {
      complete_in_place(found->path, key);
      const auto relative = found->path.lexically_relative(app_data).string();
      auto kept = keep_crashed_recording(db, session.id, relative, found->duration_sec,
                                         static_cast<std::int64_t>(found->sample_rate));
      if (!kept) return std::unexpected(std::move(kept.error()));
      result.kept += *kept;
    } else if (session.transcript && !trim_whitespace(*session.transcript).empty()) {
      auto rescued = rescue_partial_transcript(db, session.id);
      if (!rescued) return std::unexpected(std::move(rescued.error()));
      result.rescued += *rescued;
    } else {
      remove_empty_sealed_recordings(folder, session.id, key);
      auto deleted = delete_stuck_session(db, session.id);
      if (!deleted) return std::unexpected(std::move(deleted.error()));
      result.deleted += *deleted;
    }
  }
  return result;
}

}  // namespace tess
