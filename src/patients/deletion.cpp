// Deleting a patient for good, with every session and recording file, and the summary of what
// that would remove.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include "db/column_read.hpp"
#include "db/db.hpp"
#include "domain/recording_paths.hpp"
#include "lib/log.hpp"
#include "patients/patients.hpp"
#include "patients/patients_internal.hpp"

namespace tess {

namespace fs = std::filesystem;

// The declared result type of cmd_get_patient_deletion_summary is PatientDeletionSummary, so these
// four keys have to stay in step with the members of that struct. None of them is left out when
// zero: a patient without sessions gives four zeros.
Json to_json(const PatientDeletionSummary& summary) {
  Json out = Json::object();
  out["session_count"] = summary.session_count;
  out["transcript_count"] = summary.transcript_count;
  out["finalized_note_count"] = summary.finalized_note_count;
  out["audio_bytes"] = summary.audio_bytes;
  return out;
}

namespace {

// Compares the two paths part by part, not as text, so /data/recordings2/a does not pass as being
// inside /data/recordings: the parts differ before the folder is used up. The folder itself gives
// false, because nothing of the path is left after the match; recording_file therefore tests
// equality separately.
bool lies_within(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_at] = std::ranges::mismatch(folder, path);
  return folder_end == folder.end() && path_at != path.end();
}

}  // namespace

// Works in two stages: the stored text is first judged on its parts alone, then the folder it
// leads to is resolved on disk, since a harmless looking path can still pass through a link. Both
// the summary and the deletion go through this check before they touch a file.
std::optional<fs::path> recording_file(const fs::path& app_data, std::string_view audio_path) {
  // System calls end a path at the first NUL, so a text with one inside would be checked as one
  // path and opened as another.
  if (audio_path.empty() || audio_path.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path relative(audio_path);
  // On Windows a path such as C:a.wav or \a.wav is not absolute, yet joining it to app_data would
  // drop some or all of that base. The root name and root directory are tested for that reason.
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
    return std::nullopt;
  }
  std::size_t parts = 0;
  for (const auto& part : relative) {
    // A trailing separator shows up as an empty last part, so "recordings/a/" is refused here
    // along with "." and "..".
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (parts++ == 0 && part != kRecordingsFolder) return std::nullopt;
  }
  // The folder name alone counts one part and names no file; "recordings/a.wav" counts two and is
  // the shortest form that passes.
  if (parts < 2) return std::nullopt;

  const fs::path file = app_data / relative;
  std::error_code ec;
  // Removing a link would act on the link only, but its size and any later use would follow it
  // out of the folder: a recording is never a link.
  if (fs::is_symlink(fs::symlink_status(file, ec))) return std::nullopt;
  // The parent is resolved rather than the file, because canonical fails on a path that does not
  // exist and the recording may already be gone. This call also replaces whatever error
  // symlink_status left in ec.
  const fs::path real_parent = fs::canonical(file.parent_path(), ec);
  if (ec) {
    // A missing folder holds no file to measure or remove; any other failure is not trusted.
    if (ec == std::errc::no_such_file_or_directory) return file;
    return std::nullopt;
  }
  // The recordings folder is resolved as well, so that an app-data folder reached through a link
  // compares equal on both sides.
  const fs::path real_recordings = fs::canonical(recordings_folder(app_data), ec);
  if (ec) return std::nullopt;
  if (real_parent != real_recordings && !lies_within(real_parent, real_recordings)) {
    return std::nullopt;
  }
  // The joined path is returned, not the resolved one; the resolved paths serve the comparison
  // only.
  return file;
}

namespace {

using Count = std::expected<std::int64_t, std::string>;

Count count_sessions(SqlConnection& c, std::string_view id) {
  static constexpr std::string_view kSql =
      R"sql(SELECT COUNT(*) FROM sessions WHERE patient_id = ?1;)sql";
  return c.query_one<std::int64_t>(kSql, id);
}

// Counts any transcript that is not NULL, so an empty text counts too.
Count count_transcripts(SqlConnection& c, std::string_view id) {
  static constexpr std::string_view kSql =
      R"sql(SELECT COUNT(*) FROM sessions WHERE patient_id = ?1 AND transcript IS NOT NULL;)sql";
  return c.query_one<std::int64_t>(kSql, id);
}

Count count_finalized(SqlConnection& c, std::string_view id) {
  static constexpr std::string_view kSql =
      R"sql(SELECT COUNT(*) FROM sessions WHERE patient_id = ?1 AND status = 'finalized';)sql";
  return c.query_one<std::int64_t>(kSql, id);
}

// Used as an existence test: zero is how the deletion tells an unknown id from a patient without
// sessions.
Count count_patients(SqlConnection& c, std::string_view id) {
  static constexpr std::string_view kSql = R"sql(SELECT COUNT(*) FROM patients WHERE id = ?1;)sql";
  return c.query_one<std::int64_t>(kSql, id);
}

// The stored recording paths of the patient's sessions in row order; a value that is not text
// is left out.
std::expected<std::vector<std::string>, std::string> audio_paths(SqlConnection& c,
                                                                 std::string_view id) {
  static constexpr std::string_view kSql =
      R"sql(SELECT audio_path FROM sessions WHERE patient_id = ?1 AND audio_path IS NOT NULL;)sql";
  // Each row carries its own result, so a query failure ends the call below while a single
  // unreadable value is only passed over.
  auto rows = c.query_map(
      kSql, [](const SqlStatement& row) { return column_read::get<std::string>(row, 0); }, id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> paths;
  for (auto& row : *rows) {
    if (row) paths.push_back(std::move(*row));
  }
  return paths;
}

// A result of zero rows is no failure: a patient may have no sessions.
std::expected<std::int64_t, std::string> delete_sessions(SqlConnection& c, std::string_view id) {
  static constexpr std::string_view kSql = R"sql(DELETE FROM sessions WHERE patient_id = ?1;)sql";
  return c.execute(kSql, id);
}

std::expected<std::int64_t, std::string> delete_patient_row(SqlConnection& c, std::string_view id) {
  static constexpr std::string_view kSql = R"sql(DELETE FROM patients WHERE id = ?1;)sql";
  return c.execute(kSql, id);
}

// Carries the stored paths out of the database call together with the counts, so the files can be
// measured afterwards. Until then summary.audio_bytes stays zero.
struct SummaryCounts {
  PatientDeletionSummary summary;
  std::vector<std::string> paths;
};

std::expected<SummaryCounts, std::string> read_summary_counts(SqlConnection& c,
                                                              std::string_view id) {
  SummaryCounts out;
  using Counter = Count (*)(SqlConnection&, std::string_view);
  // Pairs each counter with the member it fills. The pointers lead into out, so out must be
  // declared before this table and outlive the loop.
  const std::pair<Counter, std::int64_t*> counts[] = {
      {count_sessions, &out.summary.session_count},
      {count_transcripts, &out.summary.transcript_count},
      {count_finalized, &out.summary.finalized_note_count}};
  for (auto [count, into] : counts) {
    auto value = count(c, id);
    if (!value) return std::unexpected(std::move(value.error()));
    *into = *value;
  }
  auto paths = audio_paths(c, id);
  if (!paths) return std::unexpected(std::move(paths.error()));
  out.paths = std::move(*paths);
  return out;
}

// The file's name for the log: never the folders above it, which may name the user.
std::string shown_file_name(const fs::path& file) {
  const std::string name = file.filename().string();
  return name.empty() ? "<?>" : name;
}

// Returns nothing because the rows are already committed when it runs: a file that cannot be
// removed is logged and the deletion still counts as done.
void remove_recording(const fs::path& file) {
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (ec || !fs::exists(status)) return;  // already gone: nothing to say
  // fs::remove would delete an empty directory, so a stored path that names a folder is turned
  // into an error and left in place.
  if (fs::is_directory(status)) {
    ec = std::make_error_code(std::errc::is_a_directory);
  } else {
    fs::remove(file, ec);
  }
  if (ec) {
    log::warn(patients_detail::kLogTarget,
              "db_delete_patient_cascade: failed to remove audio file {}: {}",
              shown_file_name(file), ec.message());
  }
}

}  // namespace

// Reads the counts and paths inside db.with and touches the disk only after it returns. An unknown
// id is not refused here: it gives a summary of zeros, unlike db_delete_patient_cascade.
std::expected<PatientDeletionSummary, std::string> patient_deletion_summary(
    AppDb& db, AppHandle& app, std::string_view patient_id) {
  auto counted = db.with([&](SqlConnection& c) { return read_summary_counts(c, patient_id); });
  if (!counted) return std::unexpected(std::move(counted.error()));
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(std::move(app_data.error()));
  PatientDeletionSummary summary = counted->summary;
  for (const auto& stored : counted->paths) {
    auto file = recording_file(*app_data, stored);
    // A path that recording_file refuses just adds no bytes here, whereas the same path makes the
    // deletion fail.
    if (!file) continue;
    std::error_code ec;
    if (!fs::is_regular_file(*file, ec)) continue;
    const std::uintmax_t size = fs::file_size(*file, ec);
    if (ec) continue;
    // The sum stops at the largest value instead of wrapping round. With 10 bytes of room left and
    // a file of 25, std::min adds 10 and the total stays at the maximum from then on.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - summary.audio_bytes;
    summary.audio_bytes += std::min<std::uint64_t>(size, room);
  }
  return summary;
}

// Works in a fixed order: find the app-data folder, check the patient and every path, delete the
// rows, commit, then remove the files. A failure up to the commit returns before any file is
// touched.
std::expected<void, std::string> db_delete_patient_cascade(AppDb& db, AppHandle& app,
                                                           std::string_view patient_id) {
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(std::move(app_data.error()));
  auto files = db.with([&](SqlConnection& c) -> std::expected<std::vector<fs::path>, std::string> {
    auto found = count_patients(c, patient_id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == 0) return std::unexpected(std::string("Patient not found"));
    auto paths = audio_paths(c, patient_id);
    if (!paths) return std::unexpected(std::move(paths.error()));
    // Every stored path is checked before anything is deleted: a path that points elsewhere
    // must not cost the user a file outside the recordings, nor the rows that name it.
    std::vector<fs::path> recordings;
    for (const auto& stored : *paths) {
      auto file = recording_file(*app_data, stored);
      if (!file) {
        return std::unexpected(std::string(
            "A recording of this patient is stored outside the recordings folder, so nothing was "
            "deleted"));
      }
      recordings.push_back(std::move(*file));
    }
    // The transaction begins only after the checks, so a refusal above has no write to undo. Both
    // deletes must succeed for the commit to be reached.
    auto tx = SqlTransaction::begin(c);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // Sessions first: they refer to the patient without a cascading delete.
    if (auto done = delete_sessions(c, patient_id); !done) {
      return std::unexpected(std::move(done.error()));
    }
    if (auto done = delete_patient_row(c, patient_id); !done) {
      return std::unexpected(std::move(done.error()));
    }
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
    // The paths have to leave with the result, since the rows that named them are gone after the
    // commit.
    return recordings;
  });
  if (!files) return std::unexpected(std::move(files.error()));
  // The files go after the lock is released, so slow removal never holds up the database.
  for (const auto& file : *files) remove_recording(file);
  return {};
}

namespace {

CommandResult cmd_get_patient_deletion_summary(CallContext& c) {
  TESS_TRY(id, c.required<std::string>("id"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(summary, patient_deletion_summary(*db, c.app(), id));
  return to_json(summary);
}

// Success answers with JSON null, matching the "null" result declared in deletion_commands.
CommandResult cmd_delete_patient(CallContext& c) {
  TESS_TRY(id, c.required<std::string>("id"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_CHECK(db_delete_patient_cascade(*db, c.app(), id));
  return Json(nullptr);
}

}  // namespace

namespace patients_detail {

// The argument names and types listed here describe what the handlers read with c.required, so a
// change to one has to be made in the other.
std::vector<CommandSpec> deletion_commands() {
  return {
      {"cmd_get_patient_deletion_summary", Mode::Sync, cmd_get_patient_deletion_summary, Lane::Shared,
          {
              {"id", "string"},
          },
          "PatientDeletionSummary"},
      {"cmd_delete_patient", Mode::Sync, cmd_delete_patient, Lane::Shared,
          {{"id", "string"}}, "null"},
  };
}

}  // namespace patients_detail
}  // namespace tess
