/*
 * Creates sessions, reads them back, and updates their recording and CPT fields. Codes are checked
 * against the catalog and session times are turned into one stored text form before the statements
 * that write them run. Timestamps pass from the character reader to the calendar checks, then to
 * the formatter and the range check against the clock. Creation runs its insert, the caller's
 * extra writes and the read-back in one transaction on one connection. Failures travel back as the
 * error text of std::expected, while an empty optional means that something is absent, not that it
 * failed.
 */
#include <fmt/format.h>

#include "cpt/cpt.hpp"
#include "sessions/internal.hpp"
#include "sessions/sessions.hpp"
#include "util/calendar.hpp"

namespace tess {
namespace {

using sessions_detail::select_session_by_id_sql;

constexpr std::string_view kSessionNotFound = "Session not found";
constexpr std::string_view kEndBeforeStart = "Session end time must be after the start time.";
constexpr std::string_view kFinalizedCpt =
    "This note is finalized. Unfinalize it to change the CPT code.";

// Collects mapped rows; the first row that failed to map is the whole answer.
std::expected<std::vector<Session>, std::string> collect_rows(
    std::vector<std::expected<Session, std::string>> rows) {
  std::vector<Session> sessions;
  sessions.reserve(rows.size());
  // The rows are held by value, so each session can be moved out instead of copied. Sessions
  // gathered before a failed row are dropped with the local vector.
  for (auto& row : rows) {
    if (!row) return std::unexpected(std::move(row.error()));
    sessions.push_back(std::move(*row));
  }
  return sessions;
}

std::expected<std::int64_t, std::string> insert_session(SqlConnection& c, std::string_view id,
                                                        const NewSession& f,
                                                        const std::optional<std::string>& code) {
  // No time columns are named here, so they get whatever the table gives by default. The office
  // subquery yields NULL when no unarchived office is marked as default.
  static constexpr std::string_view kSql = R"sql(
INSERT INTO sessions (id, patient_id, session_type, num_speakers, session_setting, office_id, cpt_code,
                      source)
VALUES (?1, ?2, ?3, ?4, ?5,
        (SELECT id FROM offices WHERE is_default = 1 AND archived_at IS NULL LIMIT 1), ?6, ?7);)sql";
  return c.execute(kSql, id, f.patient_id, f.session_type, f.num_speakers, f.session_setting, code,
                   f.source);
}

std::expected<std::int64_t, std::string> insert_session_with_times(
    SqlConnection& c, std::string_view id, const NewSession& f, const SessionTimes& times,
    const std::optional<std::string>& code) {
  // ?6 appears twice: the start time also fills recorded_at, the column by which a patient's
  // sessions are sorted. The later arguments therefore bind to ?7, ?8 and ?9.
  static constexpr std::string_view kSql = R"sql(
INSERT INTO sessions (id, patient_id, session_type, num_speakers, session_setting,
                      started_at, ended_at, recorded_at, office_id, cpt_code, source)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?6,
        (SELECT id FROM offices WHERE is_default = 1 AND archived_at IS NULL LIMIT 1), ?8, ?9);)sql";
  return c.execute(kSql, id, f.patient_id, f.session_type, f.num_speakers, f.session_setting,
                   times.started_at, times.ended_at, code, f.source);
}

// The outer expected carries a database error; an empty inner optional means that no session has
// this id.
std::expected<std::optional<std::string>, std::string> session_status(SqlConnection& c,
                                                                      std::string_view id) {
  static constexpr std::string_view kSql = R"sql(SELECT status FROM sessions WHERE id = ?1;)sql";
  return c.query_optional<std::string>(kSql, id);
}

std::expected<std::int64_t, std::string> store_session_cpt(SqlConnection& c, std::string_view id,
                                                           const std::optional<std::string>& code) {
  // The status condition repeats the caller's check inside the statement itself, so a finalized
  // row is never changed. The returned row count is 0 for a missing or a finalized session.
  static constexpr std::string_view kSql = R"sql(
UPDATE sessions SET cpt_code = ?1, updated_at = datetime('now') WHERE id = ?2 AND status != 'finalized';)sql";
  return c.execute(kSql, code, id);
}

// Reads the text of an RFC 3339 date-time piece by piece.
class Rfc3339Reader {
 public:
  // Only a view is kept, so the text must outlive the reader.
  explicit Rfc3339Reader(std::string_view text) : text_(text) {}

  // Exactly `count` decimal digits.
  std::optional<unsigned> digits(std::size_t count) {
    // The position moves only after all the digits have matched; a failed read leaves it where it
    // was.
    if (pos_ + count > text_.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      // "2024" builds up as 2, 20, 202, 2024. Callers ask for four digits at most, so the value
      // cannot overflow.
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += count;
    return value;
  }
  // One character out of `accepted`.
  std::optional<char> one_of(std::string_view accepted) {
    // The end of the text counts as a mismatch. A mismatch consumes nothing, which lets fraction()
    // probe for an optional point.
    if (pos_ >= text_.size() || accepted.find(text_[pos_]) == std::string_view::npos) {
      return std::nullopt;
    }
    return text_[pos_++];
  }
  // A point and at least one digit, when the text has a fraction here.
  bool fraction() {
    // No point at all is a success; a point without digits is a failure. The digits are skipped
    // and not kept, so 10:00:00.9 is read as 10:00:00.
    if (!one_of(".")) return true;
    std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The fields of a text in the form of an RFC 3339 date-time, before any calendar check.
struct Rfc3339Fields {
  // These are the digits as written, so a month of 13 or an hour of 99 can stand here until
  // rfc3339_seconds checks them.
  unsigned year, month, day, hour, minute, second;
  std::int64_t offset;  // seconds east of UTC
};

std::optional<Rfc3339Fields> rfc3339_fields(std::string_view text) {
  // The pieces must be read strictly in text order, because every successful read moves the one
  // shared position. The || tests stop at the first failure, so no later piece is read from the
  // wrong place.
  Rfc3339Reader r(text);
  auto year = r.digits(4);
  if (!year || !r.one_of("-")) return std::nullopt;
  auto month = r.digits(2);
  if (!month || !r.one_of("-")) return std::nullopt;
  auto day = r.digits(2);
  if (!day || !r.one_of("Tt ")) return std::nullopt;
  auto hour = r.digits(2);
  if (!hour || !r.one_of(":")) return std::nullopt;
  auto minute = r.digits(2);
  if (!minute || !r.one_of(":")) return std::nullopt;
  auto second = r.digits(2);
  if (!second || !r.fraction()) return std::nullopt;
  std::int64_t offset = 0;
  // A zone is required: without one the text would not fix an instant.
  auto zone = r.one_of("Zz+-");
  if (!zone) return std::nullopt;
  if (*zone == '+' || *zone == '-') {
    auto off_hour = r.digits(2);
    if (!off_hour || !r.one_of(":")) return std::nullopt;
    auto off_minute = r.digits(2);
    if (!off_minute) return std::nullopt;
    // "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and "-05:30" gives -19800.
    offset = static_cast<std::int64_t>(*off_hour * 3600 + *off_minute * 60);
    if (*zone == '-') offset = -offset;
  }
  // Anything left after the zone, even a space, makes the whole text invalid.
  if (!r.at_end()) return std::nullopt;
  return Rfc3339Fields{*year, *month, *day, *hour, *minute, *second, offset};
}

// Seconds since the epoch of an RFC 3339 date-time with its offset applied; nothing when the
// text lacks the form or names a date, time or offset that does not exist.
std::optional<std::int64_t> rfc3339_seconds(std::string_view text) {
  auto f = rfc3339_fields(text);
  if (!f) return std::nullopt;
  const auto off = f->offset < 0 ? -f->offset : f->offset;
  if (off / 3600 > 23 || (off % 3600) / 60 > 59) return std::nullopt;
  auto days = civil_days(f->year, f->month, f->day);
  auto time = day_seconds(f->hour, f->minute, f->second);
  if (!days || !time) return std::nullopt;
  // Local time minus the offset gives UTC. For 1970-01-02T01:00:00+02:00 this is 86400 + 3600 -
  // 7200 = 82800, which is 23:00 UTC on 1 January.
  return *days * 86400 + *time - f->offset;
}

}  // namespace

// Turns an RFC 3339 text into the stored form. An instant that the formatter cannot write gets the
// same error as a malformed text; one outside the allowed range gets its own message. The range
// check uses the current clock, so the same text can be judged differently at another time.
std::expected<std::string, std::string> parse_session_timestamp(std::string_view text) {
  auto seconds = rfc3339_seconds(text);
  auto stored = seconds ? sessions_detail::format_stored_time(*seconds) : std::nullopt;
  if (!stored) return std::unexpected(fmt::format("Not a valid timestamp: {}", text));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (!session_instant_in_range(*seconds, now)) {
    return std::unexpected(fmt::format("Not a possible session time: {}. {}", text, kSessionDateRangeText));
  }
  // *stored refers into the optional, so without the move the string would be copied.
  return std::move(*stored);
}

// Tests the form alone: "2024-13-45T99:99:99Z" passes here although parse_session_timestamp
// refuses it.
bool has_rfc3339_form(std::string_view text) { return rfc3339_fields(text).has_value(); }

// Starts from the stored form, not from RFC 3339, and makes no range check of its own against the
// clock.
std::optional<std::string> canonical_session_time(std::string_view text) {
  auto seconds = sessions_detail::stored_time_seconds(text);
  if (!seconds) return std::nullopt;
  return sessions_detail::format_stored_time(*seconds);
}

// Both times are normalized before they are compared, so different offsets do no harm: 10:00+02:00
// to 09:00Z is 08:00 to 09:00 and passes. Equal times are refused, as are two that differ only in
// their fraction, because the fraction is dropped. When both texts are bad, the start's error is
// reported.
std::expected<SessionTimes, std::string> stored_session_times(const SessionTimes& times) {
  auto start = parse_session_timestamp(times.started_at);
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = parse_session_timestamp(times.ended_at);
  if (!end) return std::unexpected(std::move(end.error()));
  // The stored form has a fixed width, so comparing the texts compares the instants.
  if (*end <= *start) return std::unexpected(std::string(kEndBeforeStart));
  return SessionTimes{std::move(*start), std::move(*end)};
}

// "id, status" becomes "s.id" and "s.status". The split is made at every comma, so the list must
// hold plain column names, not calls with commas inside. An empty list still yields one entry,
// "s.".
std::vector<std::string> qualify_column_list(std::string_view columns) {
  std::vector<std::string> qualified;
  std::size_t pos = 0;
  while (true) {
    std::size_t comma = columns.find(',', pos);
    std::string_view piece =
        columns.substr(pos, comma == std::string_view::npos ? columns.npos : comma - pos);
    qualified.push_back("s." + std::string(trim_whitespace(piece)));
    if (comma == std::string_view::npos) return qualified;
    pos = comma + 1;
  }
}

// Has three outcomes: an error for an unknown code, an empty optional for a missing or blank one,
// and otherwise the trimmed code. Callers should store the returned value, not their input, to
// keep outer spaces out of the table.
std::expected<std::optional<std::string>, std::string> checked_cpt_code(
    const std::optional<std::string>& code) {
  if (!code) return std::optional<std::string>{};
  std::string_view trimmed = trim_whitespace(*code);
  if (trimmed.empty()) return std::optional<std::string>{};
  if (auto known = require_known_cpt_code(trimmed); !known) {
    return std::unexpected(std::move(known.error()));
  }
  return std::optional<std::string>(std::string(trimmed));
}

std::expected<Session, std::string> create_session(AppDb& db, const NewSession& fields) {
  // The empty function means there is nothing to complete; create_session_with tests for it before
  // calling.
  return create_session_with(db, fields, {});
}

std::expected<Session, std::string> create_session_with(AppDb& db, const NewSession& fields,
                                                        const NewSessionWrite& complete) {
  // Code and times are checked before the transaction begins, so rejected input writes nothing.
  auto code = checked_cpt_code(fields.cpt_code);
  if (!code) return std::unexpected(std::move(code.error()));
  // The default is read before the lock is taken: it locks the database on its own.
  if (!*code) *code = effective_cpt_default(db, std::nullopt, fields.session_type);

  // Stays empty when the caller gives no times, and that later selects the insert without time
  // columns.
  std::optional<SessionTimes> times;
  if (fields.times) {
    auto stored = stored_session_times(*fields.times);
    if (!stored) return std::unexpected(std::move(stored.error()));
    times = std::move(*stored);
  }

  return db.with([&](SqlConnection& c) -> std::expected<Session, std::string> {
    // One transaction: a failed completion leaves no empty session behind.
    auto transaction = SqlTransaction::begin(c);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    // The id is made here because the insert, the completion and the read-back all need it.
    std::string id = uuid_v4();
    auto inserted = times ? insert_session_with_times(c, id, fields, *times, *code)
                          : insert_session(c, id, fields, *code);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // The completion gets the open connection, so its writes belong to the same transaction and
    // can refer to the new row.
    if (complete) {
      if (auto completed = complete(c, id); !completed) {
        return std::unexpected(std::move(completed.error()));
      }
    }
    // Reading after the completion lets the returned session include its changes. Reading before
    // the commit means that a row that cannot be read back is not committed either.
    auto session = read_session(c, id);
    if (!session) return session;
    if (auto committed = transaction->commit(); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
    return session;
  });
}

std::expected<std::optional<Session>, std::string> load_session(AppDb& db, std::string_view id) {
  return db.with([&](SqlConnection& c) -> std::expected<std::optional<Session>, std::string> {
    // The result has three layers: the query may fail, there may be no row, and the row may fail
    // to map. Each is unwrapped in that order, so a missing session stays distinct from an
    // unreadable one.
    auto row = c.query_row(select_session_by_id_sql(), session_from_row, id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<Session>{};
    if (!**row) return std::unexpected(std::move((**row).error()));
    return std::optional<Session>(std::move(***row));
  });
}

std::expected<std::vector<Session>, std::string> list_sessions_for_patient(
    AppDb& db, std::string_view patient_id) {
  // Sessions without recorded_at sort by created_at instead. The creation time and then the id
  // break ties, which keeps the order the same between calls. The text is built once, on the first
  // call.
  static const std::string sql =
      std::string(SELECT_COLS) +
      " WHERE patient_id = ?1 ORDER BY COALESCE(recorded_at, created_at) DESC, created_at DESC, id "
      "DESC;";
  return db.with([&](SqlConnection& c) -> std::expected<std::vector<Session>, std::string> {
    auto rows = c.query_map(sql, session_from_row, patient_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return collect_rows(std::move(*rows));
  });
}

std::expected<Session, std::string> attach_session_recording(AppDb& db, std::string_view id,
                                                             std::string_view audio_path,
                                                             std::int64_t duration_sec,
                                                             std::uint32_t sample_rate,
                                                             std::string_view audio_layout) {
  // COALESCE keeps times that are already set and fills only the missing ones. The status must
  // still be 'recording', so a second attach matches no row and cannot replace the first
  // recording.
  static constexpr std::string_view kSql = R"sql(
UPDATE sessions
SET audio_path = ?1, duration_sec = ?2, sample_rate = ?3, audio_layout = ?5,
    started_at = COALESCE(started_at, recorded_at),
    ended_at = COALESCE(ended_at, datetime('now')),
    status = 'recorded', updated_at = datetime('now')
WHERE id = ?4 AND status = 'recording';)sql";
  // Arguments follow the placeholder numbers, not their place in the SQL: the id is ?4 and the
  // layout is ?5.
  return write_and_read_back(db, id, kSql, "Session not found or not in recording state",
                             audio_path, duration_sec, static_cast<std::int64_t>(sample_rate), id,
                             audio_layout);
}

std::expected<Session, std::string> set_far_end_lost_at(AppDb& db, std::string_view id,
                                                        std::int64_t seconds) {
  // There is no status condition, so this also changes a finalized session, and a later call
  // overwrites the earlier value.
  static constexpr std::string_view kSql = R"sql(
UPDATE sessions SET far_end_lost_at_sec = ?2, updated_at = datetime('now') WHERE id = ?1;)sql";
  return write_and_read_back(db, id, kSql, kSessionNotFound, id, seconds);
}

std::expected<Session, std::string> set_session_cpt(AppDb& db, std::string_view id,
                                                    const std::optional<std::string>& code) {
  // The catalog check comes before the database is touched, so it wins over every other error.
  auto checked = checked_cpt_code(code);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return db.with([&](SqlConnection& c) -> std::expected<Session, std::string> {
    // The status is read first so that a missing session and a finalized one get different
    // messages; the update's row count alone could not tell them apart.
    auto status = session_status(c, id);
    if (!status) return std::unexpected(std::move(status.error()));
    if (!*status) return std::unexpected(std::string(kSessionNotFound));
    if (session_status_from(**status) == SessionStatus::Finalized) return std::unexpected(std::string(kFinalizedCpt));
    // A blank code arrives here as an empty optional and is passed on as such; unlike creation, no
    // default is put in its place.
    auto changed = store_session_cpt(c, id, *checked);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) return std::unexpected(std::string(kSessionNotFound));
    return read_session(c, id);
  });
}

std::expected<std::int64_t, std::string> count_generated_notes(AppDb& db) {
  // Rows with a NULL source are not counted either, since comparing NULL with != is not true in
  // SQL.
  static constexpr std::string_view kSql = R"sql(SELECT COUNT(*) FROM sessions
WHERE status IN ('notes-ready', 'finalized') AND source != 'imported-note';)sql";
  return db.with([&](SqlConnection& c) { return c.query_one<std::int64_t>(kSql); });
}

}  // namespace tess
