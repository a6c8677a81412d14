// The clinician's edits of a single session, its deletion and the deletion of its recording,
// and the storage figures shown beside the retention settings.
#include <fmt/format.h>

#include "domain/recording_paths.hpp"
#include "lib/log.hpp"
#include "offices/offices.hpp"
#include "patients/patients.hpp"
#include "sessions/internal.hpp"
#include "sessions/sessions.hpp"

namespace tess {
namespace {

constexpr std::string_view kSessionNotFound = "Session not found";
constexpr std::string_view kOfficeGone = "That office no longer exists. Pick another.";

// The two columns that transfer_session decides on, read without loading the whole session.
struct Owner {
  std::string patient_id;
  std::string status;
};

// Two layers of failure: the outer error is a query that failed, the empty optional inside is an
// id without a row.
std::expected<std::optional<Owner>, std::string> session_owner(SqlConnection& c,
                                                               std::string_view id) {
  static constexpr std::string_view kSql =
      R"sql(SELECT patient_id, status FROM sessions WHERE id = ?1)sql";
  return c.query_row(
      kSql,
      [](const SqlStatement& s) {
        return Owner{s.get<std::string>(0), s.get<std::string>(1)};
      },
      id);
}

// An archived patient answers false just like an unknown id, so no session can be transferred to
// one.
std::expected<bool, std::string> patient_is_active(SqlConnection& c, std::string_view patient_id) {
  static constexpr std::string_view kSql =
      R"sql(SELECT EXISTS(SELECT 1 FROM patients WHERE id = ?1 AND archived_at IS NULL))sql";
  return c.query_one<bool>(kSql, patient_id);
}

// Like the other two writers below, answers the number of rows changed; 0 means that no session
// has this id, which is not an error at this level.
std::expected<std::int64_t, std::string> store_session_patient(SqlConnection& c,
                                                               std::string_view id,
                                                               std::string_view patient_id) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE sessions SET patient_id = ?1, updated_at = datetime('now') WHERE id = ?2;)sql";
  return c.execute(kSql, patient_id, id);
}

// Without an office id the column becomes NULL, which takes the session out of its office.
std::expected<std::int64_t, std::string> store_session_office(
    SqlConnection& c, std::string_view id, const std::optional<std::string>& office_id) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE sessions SET office_id = ?1, updated_at = datetime('now') WHERE id = ?2;)sql";
  return c.execute(kSql, office_id, id);
}

std::expected<std::int64_t, std::string> remove_session_row(SqlConnection& c, std::string_view id) {
  static constexpr std::string_view kSql = R"sql(DELETE FROM sessions WHERE id = ?1;)sql";
  return c.execute(kSql, id);
}

// The session as stored; "Session not found" when there is none.
std::expected<Session, std::string> existing_session(AppDb& db, std::string_view id) {
  auto session = load_session(db, id);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!*session) return std::unexpected(std::string(kSessionNotFound));
  return std::move(**session);
}

// Deletes the file that a session's audio_path names. Only a file of the recordings folder is
// ever ours to delete (the column can be written through the generic SQL commands, and the
// app-data folder also holds the database and its key), so any other path is left alone.
std::expected<void, std::string> remove_session_recording(AppHandle& app, const Session& session) {
  // A session without audio has nothing to delete and counts as success, so the callers need not
  // check for it.
  if (!session.audio_path) return {};
  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  // recording_file gives no path when the stored one leads elsewhere. That is logged and still
  // answers success, so the row can be deleted or its audio_path cleared all the same.
  const auto path = recording_file(*data_dir, *session.audio_path);
  if (!path) {
    log::warn("app_lib::sessions",
              "The recording path of session {} does not lead into the recordings folder; the "
              "file is left alone",
              session.id);
    return {};
  }
  return sessions_detail::remove_audio_file(*path);
}

// Size of a regular file directly in the folder; a folder or a link counts nothing, an entry
// that cannot be read fails the sum.
std::expected<std::uint64_t, std::error_code> entry_bytes(
    const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  // symlink_status looks at the entry itself and does not follow a link, so a link to a large file
  // elsewhere adds nothing to the sum.
  const auto status = entry.symlink_status(ec);
  if (ec) return std::unexpected(ec);
  if (!std::filesystem::is_regular_file(status)) return 0;
  const auto size = entry.file_size(ec);
  if (ec) return std::unexpected(ec);
  return size;
}

// The total is all or nothing: a folder that cannot be opened, a failed step of the iteration or
// one unreadable entry gives 0. With files of 10 and 20 bytes and a third that fails, the answer
// is 0, not 30.
std::uint64_t recordings_bytes(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  std::uint64_t total = 0;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto bytes = entry_bytes(*it);
    if (!bytes) return 0;
    total += *bytes;
  }
  return ec ? 0 : total;
}

}  // namespace

std::expected<void, std::string> remove_audio_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Only a path whose file information can be read is deleted: a file already gone is no error.
  (void)std::filesystem::status(path, ec);
  if (ec) return {};
  std::filesystem::remove(path, ec);
  if (ec) return std::unexpected(fmt::format("Failed to delete audio file: {}", ec.message()));
  return {};
}

namespace sessions_detail {

// Works on the caller's connection, so that the check and the write that depends on it can run
// inside one db.with call, as in set_session_office.
std::expected<void, std::string> require_active_office(SqlConnection& c,
                                                       std::string_view office_id) {
  auto active = office_is_active(c, office_id);
  if (!active) return std::unexpected(std::move(active.error()));
  if (!*active) return std::unexpected(std::string(kOfficeGone));
  return {};
}

}  // namespace sessions_detail

// The status test sits in the UPDATE itself, so a finalized session cannot slip in between a check
// and the write. It matches no row then, just as an unknown id does, hence one message for both.
// An absent code or label is stored as NULL.
std::expected<Session, std::string> save_session_diagnosis(
    AppDb& db, std::string_view id, const std::optional<std::string>& code,
    const std::optional<std::string>& label) {
  static constexpr std::string_view kSql = R"sql(
UPDATE sessions SET diagnosis_code = ?1, diagnosis_label = ?2, updated_at = datetime('now')
WHERE id = ?3 AND status != 'finalized';)sql";
  // The id is passed twice: first to name the session to read back, then at the end as the value
  // of ?3. The values after the message follow the order of the SQL parameters.
  return write_and_read_back(db, id, kSql, "Session not found or is finalized", code, label, id);
}

// Moves a session to another patient and answers the id of the previous one. The checks and the
// update share one db.with call, and nothing is written unless every check has passed.
std::expected<std::string, std::string> transfer_session(AppDb& db, std::string_view id,
                                                         std::string_view new_patient_id) {
  return db.with([&](SqlConnection& c) -> std::expected<std::string, std::string> {
    auto owner = session_owner(c, id);
    if (!owner || !*owner) return std::unexpected(std::string("Session not found."));
    if (session_status_from((*owner)->status) == SessionStatus::Recording) {
      return std::unexpected(std::string(
          "This session is still recording. Stop the recording first, then try again."));
    }
    // Tested before the target is looked up, so choosing the current patient gives this message
    // even if that patient is archived.
    if ((*owner)->patient_id == new_patient_id) {
      return std::unexpected(std::string("That's already the current patient for this session."));
    }
    auto target = patient_is_active(c, new_patient_id);
    if (!target) return std::unexpected(std::move(target.error()));
    if (!*target) return std::unexpected(std::string("Target patient not found."));
    auto moved = store_session_patient(c, id, new_patient_id);
    if (!moved)
      return std::unexpected(fmt::format("Failed to transfer session: {}", moved.error()));
    // `owner` was read before the update, so it still holds the old patient's id.
    return std::move((*owner)->patient_id);
  });
}

std::expected<Session, std::string> set_session_times(AppDb& db, std::string_view id,
                                                      std::string_view started_at,
                                                      std::string_view ended_at) {
  // Both times go through stored_session_times before the database is touched; if it refuses them,
  // the row stays as it was. What is stored is its result, not the text passed in.
  auto times = stored_session_times({std::string(started_at), std::string(ended_at)});
  if (!times) return std::unexpected(std::move(times.error()));
  // ?1 is used twice: recorded_at follows the new start, so the session's date moves along with
  // its times.
  static constexpr std::string_view kSql = R"sql(
UPDATE sessions SET started_at = ?1, ended_at = ?2, recorded_at = ?1, updated_at = datetime('now')
WHERE id = ?3;)sql";
  return write_and_read_back(db, id, kSql, kSessionNotFound, times->started_at, times->ended_at,
                             id);
}

std::expected<Session, std::string> set_session_office(
    AppDb& db, std::string_view id, const std::optional<std::string>& office_id) {
  return db.with([&](SqlConnection& c) -> std::expected<Session, std::string> {
    // Only a given office has to be active. Clearing the office needs no check and stays possible
    // when the session's present office is gone.
    if (office_id) {
      if (auto active = sessions_detail::require_active_office(c, *office_id); !active) {
        return std::unexpected(std::move(active.error()));
      }
    }
    auto changed = store_session_office(c, id, office_id);
    if (!changed) return std::unexpected(std::move(changed.error()));
    // The UPDATE succeeds even when it matches nothing, so the row count is what reveals an
    // unknown id.
    if (*changed == 0) return std::unexpected(std::string(kSessionNotFound));
    return read_session(c, id);
  });
}

// The file goes first, the column after it. If the file cannot be deleted, audio_path still names
// it and the call can be repeated; if the update fails, the repeat passes too, since a file
// already gone is no error.
std::expected<Session, std::string> delete_session_audio(AppDb& db, AppHandle& app,
                                                         std::string_view id) {
  auto session = existing_session(db, id);
  if (!session) return std::unexpected(std::move(session.error()));
  if (auto removed = remove_session_recording(app, *session); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  static constexpr std::string_view kSql =
      R"sql(UPDATE sessions SET audio_path = NULL, updated_at = datetime('now') WHERE id = ?1;)sql";
  return write_and_read_back(db, id, kSql, "", id);
}

// Removes the recording before the row, because a file left behind after its row is gone would
// have no session naming it. The status is not looked at here: a recording still running for this
// session has to be settled by the caller beforehand.
std::expected<void, std::string> delete_session(AppDb& db, AppHandle& app, std::string_view id) {
  auto session = existing_session(db, id);
  if (!session) return std::unexpected(std::move(session.error()));
  if (auto removed = remove_session_recording(app, *session); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return db.with([&](SqlConnection& c) -> std::expected<void, std::string> {
    auto deleted = remove_session_row(c, id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return {};
  });
}

// Answers how many rows were deleted. With sessions A and B both in 'recording' and B as
// `recording_now`, only A goes and the answer is 1.
std::expected<std::int64_t, std::string> delete_recording_sessions_for_patient(
    AppDb& db, std::string_view patient_id, std::optional<std::string_view> recording_now) {
  // IS NOT is needed rather than !=, because `recording_now` may be absent. Compared with NULL, !=
  // yields NULL and nothing would be deleted; IS NOT is true for each id that is set.
  static constexpr std::string_view kSql = R"sql(
DELETE FROM sessions WHERE patient_id = ?1 AND status = 'recording' AND id IS NOT ?2)sql";
  return db.with([&](SqlConnection& c) { return c.execute(kSql, patient_id, recording_now); });
}

Json to_json(const StorageUsage& usage) {
  return Json{{"recordings_bytes", usage.recordings_bytes}, {"db_bytes", usage.db_bytes}};
}

// Only a missing data folder path is an error. Sizes that cannot be read are shown as 0, so the
// figures are for display and 0 does not prove that nothing is stored.
std::expected<StorageUsage, std::string> storage_usage(AppHandle& app) {
  auto data_dir = app.app_data_dir();
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  StorageUsage usage;
  usage.recordings_bytes = recordings_bytes(recordings_folder(*data_dir));
  std::error_code ec;
  const auto db_size = std::filesystem::file_size(*data_dir / kDatabaseFile, ec);
  usage.db_bytes = ec ? 0 : db_size;
  return usage;
}

}  // namespace tess
