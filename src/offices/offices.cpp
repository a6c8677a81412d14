/*
 * Reads and changes the offices table and answers the office commands with JSON. A command first
 * takes its arguments and the database from the CallContext, then runs the SQL helpers inside the
 * callback given to AppDb::with, on the connection it passes in. Failures travel as std::expected:
 * the first failed step ends the callback, and its text becomes the command's error. Create and
 * remove both finish with ensure_default_office, while choosing a default clears the old flag and
 * sets the new one in one transaction. Changes are read back from the table before they are
 * answered.
 */
#include "offices/offices.hpp"

#include "db/column_read.hpp"
#include "db/db.hpp"
#include "util/json.hpp"
#include "util/trim.hpp"

namespace tess {

// archived_at is the one field that tells a removed office from an active one, so whoever reads
// the list has to look at it.
Json to_json(const Office& office) {
  Json out = Json::object();
  out["id"] = office.id;
  out["name"] = office.name;
  out["address"] = office.address;
  out["is_default"] = office.is_default;
  out["archived_at"] = optional_json(office.archived_at);
  out["created_at"] = office.created_at;
  out["updated_at"] = office.updated_at;
  return out;
}

// Counting makes an unknown id and an archived office look the same: both give 0 and so false. An
// error is returned only when the query itself fails.
std::expected<bool, std::string> office_is_active(SqlConnection& c, std::string_view office_id) {
  static constexpr std::string_view kSql =
      R"sql(SELECT COUNT(*) FROM offices WHERE id = ?1 AND archived_at IS NULL;)sql";
  auto count = c.query_one<std::int64_t>(kSql, office_id);
  if (!count) return std::unexpected(std::move(count.error()));
  return *count > 0;
}

namespace {

using Offices = std::vector<Office>;
using Changed = std::expected<std::int64_t, std::string>;

// Shared by get_office and require_changed, so a failed lookup and an update that matched no row
// report the same text.
constexpr std::string_view kOfficeNotFound = "Office not found";

// The columns are read by position, so this order must equal the column list of the SELECTs in
// get_office and list_offices. A new column has to be added in all three places. Read errors are
// looked at once, at done().
std::expected<Office, std::string> office_from_row(const SqlStatement& row) {
  Office o;
  column_read::Sequence columns(row);
  columns.next(o.id).next(o.name).next(o.address).next(o.is_default).next(o.archived_at);
  columns.next(o.created_at).next(o.updated_at);
  if (auto read = columns.done(); !read) return std::unexpected(std::move(read.error()));
  return o;
}

// Finds archived offices too; cmd_set_default_office relies on that to refuse them with a message
// of its own. The outer result tells a failed query, the inner one a missing row, and both must be
// tested before the office is moved out.
std::expected<Office, std::string> get_office(SqlConnection& c, std::string_view id) {
  static constexpr std::string_view kSql =
      R"sql(SELECT id, name, address, is_default, archived_at, created_at, updated_at FROM offices WHERE id = ?1;)sql";
  auto row = c.query_row(kSql, office_from_row, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(std::string(kOfficeNotFound));
  return std::move(**row);
}

// Every office, archived ones too: the default first, then the others oldest first.
std::expected<Offices, std::string> list_offices(SqlConnection& c) {
  // rowid settles the order of offices with the same created_at, so the list does not change
  // between calls.
  static constexpr std::string_view kSql =
      R"sql(SELECT id, name, address, is_default, archived_at, created_at, updated_at FROM offices ORDER BY is_default DESC, created_at ASC, rowid ASC;)sql";
  auto rows = c.query_map(kSql, office_from_row);
  if (!rows) return std::unexpected(std::move(rows.error()));
  Offices offices;
  offices.reserve(rows->size());
  for (auto& row : *rows) {
    // Each row carries its own read result. One unreadable row fails the whole list instead of
    // silently dropping out of it.
    if (!row) return std::unexpected(std::move(row.error()));
    offices.push_back(std::move(*row));
  }
  return offices;
}

// Looks only at active rows, so a flag on an archived office would not count as a default.
std::expected<std::int64_t, std::string> count_active_defaults(SqlConnection& c) {
  static constexpr std::string_view kSql =
      R"sql(SELECT COUNT(*) FROM offices WHERE is_default = 1 AND archived_at IS NULL;)sql";
  return c.query_one<std::int64_t>(kSql);
}

// Uses the order of list_offices among the active offices. With A archived and B older than C, B
// is promoted. When no office is active the subquery gives NULL, which equals no id, so the update
// changes 0 rows and still succeeds.
Changed promote_oldest_active(SqlConnection& c) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE offices SET is_default = 1, updated_at = datetime('now') WHERE id = (SELECT id FROM offices WHERE archived_at IS NULL ORDER BY created_at ASC, rowid ASC LIMIT 1);)sql";
  return c.execute(kSql);
}

// Restores the one-default rule after a create or a removal: with no active default left, the
// oldest active office becomes it (none when no office is active).
std::expected<void, std::string> ensure_default_office(SqlConnection& c) {
  // Has to run after the caller's own write and on the same connection, because it counts the
  // state that write left. Removing an ordinary office finds 1 and changes nothing; removing the
  // default finds 0 and goes on to the promotion.
  auto defaults = count_active_defaults(c);
  if (!defaults) return std::unexpected(std::move(defaults.error()));
  if (*defaults > 0) return {};
  auto promoted = promote_oldest_active(c);
  if (!promoted) return std::unexpected(std::move(promoted.error()));
  return {};
}

// The texts in the form they are stored. The insert and update helpers take this type and not raw
// strings, so their input comes through validate_office_name.
struct OfficeFields {
  std::string name;     // trimmed, not empty
  std::string address;  // trimmed, may be empty
};

// The name check of create and update, made before the database is touched; the address is
// trimmed the same way but may end up empty.
std::expected<OfficeFields, std::string> validate_office_name(std::string_view name,
                                                              std::string_view address) {
  // "  North " becomes "North", while a name of blanks only is refused. The view points into the
  // caller's text, so it is copied into the result.
  const std::string_view trimmed = trim_whitespace(name);
  if (trimmed.empty()) return std::unexpected(std::string("Office name is required."));
  return OfficeFields{std::string(trimmed), std::string(trim_whitespace(address))};
}

// Sets three columns and leaves the rest to the table's defaults, which is why the caller reads
// the row back to answer with a complete office.
Changed insert_office(SqlConnection& c, std::string_view id, const OfficeFields& f) {
  static constexpr std::string_view kSql =
      R"sql(INSERT INTO offices (id, name, address) VALUES (?1, ?2, ?3);)sql";
  return c.execute(kSql, id, f.name, f.address);
}

// SQLite counts matched rows, not differing ones. Saving unchanged texts therefore still gives 1,
// and 0 means that the id is unknown.
Changed update_office_fields(SqlConnection& c, std::string_view id, const OfficeFields& f) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE offices SET name = ?1, address = ?2, updated_at = datetime('now') WHERE id = ?3;)sql";
  return c.execute(kSql, f.name, f.address, id);
}

// Leaves updated_at alone: losing the default does not count as an edit of that office. Changing 0
// rows is no error here.
Changed clear_default(SqlConnection& c) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE offices SET is_default = 0 WHERE is_default = 1;)sql";
  return c.execute(kSql);
}

Changed mark_default(SqlConnection& c, std::string_view id) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE offices SET is_default = 1, updated_at = datetime('now') WHERE id = ?1;)sql";
  return c.execute(kSql, id);
}

// Drops the default flag in the same statement, so an archived row never keeps it. The archived_at
// condition makes a second removal match nothing: the first removal time stays, and
// require_changed reports the office as not found.
Changed archive_office(SqlConnection& c, std::string_view id) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE offices SET archived_at = datetime('now'), is_default = 0, updated_at = datetime('now') WHERE id = ?1 AND archived_at IS NULL;)sql";
  return c.execute(kSql, id);
}

// A changed-row count of 0 as "Office not found"; an engine failure as its text.
std::expected<void, std::string> require_changed(const Changed& changed) {
  // The failure is tested first, since the count may be read only when the statement succeeded.
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return std::unexpected(std::string(kOfficeNotFound));
  return {};
}

Json offices_json(const Offices& offices) {
  Json out = Json::array();
  for (const auto& o : offices) out.push_back(to_json(o));
  return out;
}

CommandResult office_answer(std::expected<Office, std::string> office) {
  if (!office) return std::unexpected(std::move(office.error()));
  return to_json(*office);
}

CommandResult list_answer(std::expected<Offices, std::string> offices) {
  if (!offices) return std::unexpected(std::move(offices.error()));
  return offices_json(*offices);
}

CommandResult cmd_list_offices(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  return list_answer(db->with([](SqlConnection& conn) { return list_offices(conn); }));
}

CommandResult cmd_create_office(CallContext& c) {
  TESS_TRY(name, c.required<std::string>("name"));
  TESS_TRY(address, c.required<std::string>("address"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(fields, validate_office_name(name, address));
  return office_answer(db->with([&](SqlConnection& conn) -> std::expected<Office, std::string> {
    // Kept in a variable because the same id is needed for the insert and for the read-back.
    const std::string id = uuid_v4();
    if (auto inserted = insert_office(conn, id, fields); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    // Comes before the read-back, so an office that has just become the default is answered with
    // is_default already true.
    if (auto ensured = ensure_default_office(conn); !ensured) {
      return std::unexpected(std::move(ensured.error()));
    }
    return get_office(conn, id);
  }));
}

CommandResult cmd_update_office(CallContext& c) {
  TESS_TRY(id, c.required<std::string>("id"));
  TESS_TRY(name, c.required<std::string>("name"));
  TESS_TRY(address, c.required<std::string>("address"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(fields, validate_office_name(name, address));
  return office_answer(db->with([&](SqlConnection& conn) -> std::expected<Office, std::string> {
    if (auto changed = require_changed(update_office_fields(conn, id, fields)); !changed) {
      return std::unexpected(std::move(changed.error()));
    }
    return get_office(conn, id);
  }));
}

CommandResult cmd_set_default_office(CallContext& c) {
  TESS_TRY(id, c.required<std::string>("id"));
  TESS_TRY(db, c.state<AppDb>("db"));
  return list_answer(db->with([&](SqlConnection& conn) -> std::expected<Offices, std::string> {
    // These checks run before any write, so an unknown or archived id leaves the present default
    // as it is.
    auto office = get_office(conn, id);
    if (!office) return std::unexpected(std::move(office.error()));
    if (office->archived_at) {
      return std::unexpected(std::string("A removed office can't be the default."));
    }
    // Joins the two updates. Without it, a failure between them could leave the table with no
    // default; the early returns below leave the transaction uncommitted.
    auto tx = SqlTransaction::begin(conn);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // Clearing must come first. With A as default and B chosen, the flags go from A to none to B;
    // in the other order the clearing would take the flag from B as well.
    if (auto cleared = clear_default(conn); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
    if (auto marked = mark_default(conn, id); !marked) {
      return std::unexpected(std::move(marked.error()));
    }
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
    // Read after the commit, so the new default already heads the list.
    return list_offices(conn);
  }));
}

CommandResult cmd_remove_office(CallContext& c) {
  TESS_TRY(id, c.required<std::string>("id"));
  TESS_TRY(db, c.state<AppDb>("db"));
  return list_answer(db->with([&](SqlConnection& conn) -> std::expected<Offices, std::string> {
    // Archiving goes first, because ensure_default_office can see that the default is gone only
    // once the row has lost its flag.
    if (auto removed = require_changed(archive_office(conn, id)); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
    if (auto ensured = ensure_default_office(conn); !ensured) {
      return std::unexpected(std::move(ensured.error()));
    }
    return list_offices(conn);
  }));
}

}  // namespace

// The argument names listed here must equal the keys the handlers ask for, and the last text must
// fit what the handler answers: one office or the whole list.
std::vector<CommandSpec> offices_commands() {
  return {
      {"cmd_list_offices", Mode::Sync, cmd_list_offices, Lane::Shared, {}, "Office[]"},
      {"cmd_create_office", Mode::Sync, cmd_create_office, Lane::Shared,
          {{"name", "string"}, {"address", "string"}}, "Office"},
      {"cmd_update_office", Mode::Sync, cmd_update_office, Lane::Shared,
          {{"id", "string"}, {"name", "string"}, {"address", "string"}}, "Office"},
      {"cmd_set_default_office", Mode::Sync, cmd_set_default_office, Lane::Shared,
          {{"id", "string"}}, "Office[]"},
      {"cmd_remove_office", Mode::Sync, cmd_remove_office, Lane::Shared,
          {{"id", "string"}}, "Office[]"},
  };
}

}  // namespace tess
