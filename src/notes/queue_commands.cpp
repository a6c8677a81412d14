// The queue's command surface: putting sessions into the note-generation queue, cancelling it,
// and reading what is pending and what the queue does; and the regeneration of one note field,
// which is a queue job of its own.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "db/db.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "note_templates/note_templates.hpp"
#include "notes/note_queue.hpp"
#include "notes/note_store.hpp"
#include "recording/recording_manager.hpp"
#include "util/trim.hpp"

namespace tess {
namespace {

// Rows come back with the lowest recorded_at first, and enqueue_all_pending_notes offers them to
// the queue in that order.
constexpr std::string_view kTranscribedIdsSql =
    R"(SELECT id FROM sessions WHERE status = 'transcribed' ORDER BY recorded_at ASC;)";
// The filter must stay the same as in kTranscribedIdsSql, or the pending count and the sessions
// queued in bulk drift apart.
constexpr std::string_view kTranscribedCountSql =
    R"(SELECT COUNT(*) FROM sessions WHERE status = 'transcribed';)";

// The session a single-session request is about, read once for all its checks.
std::expected<Session, std::string> requested_session(AppDb& db, const std::string& session_id) {
  auto loaded = load_session(db, session_id);
  // The result has two layers: the outer one is a failed read, the inner one a session that does
  // not exist. Each gets its own error text, and only after both checks may the value be
  // dereferenced twice and moved out.
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::unexpected(std::string("Session not found"));
  return std::move(**loaded);
}

// A refusal of the queue answers the command with its sentence; a repeat is no failure.
CommandResult queued_answer(std::expected<bool, StageRefusal> queued) {
  if (!queued) return std::unexpected(std::move(queued.error().text));
  // The bool inside is dropped, so a caller gets null for both true and false and cannot tell them
  // apart.
  return Json(nullptr);
}

// Loads the session before asking the queue, so an unknown id ends here with an error and no job
// is built for it.
CommandResult generate_notes(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(pre_prompt, c.optional<std::string>("prePrompt"));
  TESS_TRY(replace_all, c.optional<bool>("replaceAll"));
  TESS_TRY(reformat, c.optional<bool>("reformat"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(queue, c.state<NoteGenQueue>("queue"));
  TESS_TRY(session, requested_session(*db, session_id));
  const bool reformatting = reformat.value_or(false);
  // Reformatting forces the replace flag: with reformat true and replaceAll false or absent, the
  // job still carries true for both. The third member stays empty because the job is for the whole
  // note; regenerate_note_field puts its field id there.
  return queued_answer(request_note(
      *queue, c.app(), session,
      NoteGenJob{session_id, pre_prompt, std::nullopt, replace_all.value_or(false) || reformatting,
                 reformatting}));
}

// Offers the sessions that are transcribed at the moment of the query; one that reaches that
// status later waits for the next call. An empty list answers 0.
CommandResult enqueue_all_pending_notes(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(queue, c.state<NoteGenQueue>("queue"));
  // The database lock is let go before the queue's is taken.
  TESS_TRY(ids, db->with([](SqlConnection& connection) {
    return connection.query_map(kTranscribedIdsSql,
                                [](const SqlStatement& row) { return row.get<std::string>(0); });
  }));
  std::uint64_t accepted = 0;
  for (const auto& id : ids) {
    // A job that is not accepted is skipped without ending the loop, so the rest still get their
    // turn. With five ids and two not accepted, the answer is 3.
    if (enqueue_note_job(*queue, NoteGenJob{id, std::nullopt, std::nullopt, false, false},
                         c.app())) {
      ++accepted;
    }
  }
  return Json(accepted);
}

CommandResult cancel_note_gen_queue(CallContext& c) {
  TESS_TRY(queue, c.state<NoteGenQueue>("queue"));
  return Json(static_cast<std::uint64_t>(cancel_note_queue(*queue, c.app())));
}

// Answers from the queue alone and never looks the session up, so an id that no session has gets
// null, just like an idle one.
CommandResult note_gen_state(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(queue, c.state<NoteGenQueue>("queue"));
  const auto snapshot = queue->snapshot();
  // Running is tested before waiting, so a session with one job under way and another behind it
  // reads as generating. When nothing runs the optional is empty and equals no id.
  if (snapshot.running == session_id) return Json("generating");
  if (std::ranges::find(snapshot.waiting, session_id) != snapshot.waiting.end()) {
    return Json("queued");
  }
  return Json(nullptr);
}

CommandResult count_pending_notes(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(queue, c.state<NoteGenQueue>("queue"));
  // The database lock is let go before the queue is read.
  TESS_TRY(transcribed, db->with([](SqlConnection& connection) {
    return connection.query_one<std::int64_t>(kTranscribedCountSql);
  }));
  // A cheap figure for the sidebar's poll: every transcribed session, archived patients' too,
  // less every job the queue holds, each job taken to stand for one of them (a regeneration of a
  // ready note is counted off as well). It never goes below zero.
  const auto snapshot = queue->snapshot();
  // With 5 transcribed sessions, 2 jobs waiting and 1 running, the answer is 2. With 1 transcribed
  // session and 3 jobs the difference is -2, which becomes 0.
  const auto jobs = static_cast<std::int64_t>(snapshot.waiting.size()) +
                    (snapshot.running.has_value() ? 1 : 0);
  // The subtraction and the clamp are done on signed values; casting to unsigned before the clamp
  // would turn a negative difference into a huge count.
  return Json(static_cast<std::uint64_t>(std::max<std::int64_t>(transcribed - jobs, 0)));
}

CommandResult list_pending_sessions(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(queue, c.state<NoteGenQueue>("queue"));
  TESS_TRY(pending, pending_note_view(*db, *queue));
  // Starting from an explicit array makes an empty list answer [] instead of null.
  Json out = Json::array();
  for (const auto& item : pending) out.push_back(pending_note_session_to_json(item));
  return out;
}

// Only answers the question: it takes a snapshot of the queue and pauses nothing itself.
CommandResult recording_will_pause_note_gen(CallContext& c) {
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(queue, c.state<NoteGenQueue>("queue"));
  // For any tier other than Lite the answer is false whatever the queue holds, so the queue is not
  // read.
  if (resolve_notes_tier(c.app(), *db).tier != NotesModel::Lite) return Json(false);
  const auto snapshot = queue->snapshot();
  return Json(snapshot.running.has_value() || !snapshot.waiting.empty());
}

// One section with visible text is enough. A NULL column and one holding only whitespace both
// count as empty.
bool has_note_text(const Session& session) {
  for (const auto* column : {&session.note_subjective, &session.note_objective,
                             &session.note_assessment, &session.note_plan}) {
    if (*column && !trim_whitespace(**column).empty()) return true;
  }
  return false;
}

// Checks run from the session to the field id to the existing text, and the first that fails
// decides the error; the queue is asked only once all have passed.
CommandResult regenerate_note_field(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(field_id, c.required<std::string>("fieldId"));
  TESS_TRY(instruction, c.optional<std::string>("instruction"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(queue, c.state<NoteGenQueue>("queue"));
  TESS_TRY(loaded, requested_session(*db, session_id));
  // The session's own format picks the template, so a field id that belongs to another template is
  // refused below.
  const NoteTemplate& note_template = template_by_id(loaded.note_format);
  const bool known_field = std::ranges::any_of(
      note_template.fields, [&](const Field& field) { return field.id == field_id; });
  if (!known_field) {
    return std::unexpected(
        fmt::format("'{}' is not a section of the {} template", field_id, note_template.name));
  }
  if (!has_note_text(loaded)) {
    return std::unexpected(std::string("Generate the note first, then regenerate a section."));
  }
  // A blank instruction such as two spaces is treated as none given. One with visible text is
  // passed on untrimmed.
  if (instruction && trim_whitespace(*instruction).empty()) instruction.reset();
  // The instruction takes the place that generate_notes fills with its pre-prompt. Replace is
  // always true here, since the check above has made sure that there is note text already.
  return queued_answer(request_note(*queue, c.app(), loaded,
                                    NoteGenJob{session_id, instruction, field_id, true, false}));
}

}  // namespace

// Joins the database's pending sessions with the queue's state. The two are read one after the
// other, so a job may start or finish in between and a status can be slightly old. Queue jobs
// whose session is not in the database list do not show up.
std::expected<std::vector<PendingNoteSession>, std::string> pending_note_view(
    AppDb& db, NoteGenQueue& queue) {
  // The queue's lock is let go before the database is read.
  const auto snapshot = queue.snapshot();
  // A set keeps the lookup for each session cheap and folds repeated ids into one.
  const std::set<std::string> waiting(snapshot.waiting.begin(), snapshot.waiting.end());
  auto pending = list_pending_note_sessions(db);
  if (!pending) return std::unexpected(std::move(pending.error()));
  for (auto& item : *pending) {
    // Running wins over waiting, in the same order as note_gen_state, so both commands agree on a
    // session that has both.
    if (snapshot.running == item.session.id) {
      item.queue_status = "running";
    } else if (waiting.contains(item.session.id)) {
      item.queue_status = "queued";
    } else {
      // The status is written on every path, so whatever the loaded item held before does not
      // survive.
      item.queue_status.reset();
    }
  }
  return pending;
}

// The parameter names must match, letter for letter, the keys that the handlers read from the call
// context, and the last string of each entry names the result type. A change to a handler's
// arguments or answer has to be made here too.
std::vector<CommandSpec> note_queue_commands() {
  return {
      {"cmd_generate_notes", Mode::Async, generate_notes, Lane::Shared,
          {
              {"sessionId", "string"},
              {"prePrompt", "string | null"},
              {"replaceAll", "boolean"},
              {"reformat", "boolean"},
          },
          "null"},
      {"cmd_enqueue_all_pending_notes", Mode::Async, enqueue_all_pending_notes, Lane::Shared,
          {}, "unknown"},
      {"cmd_cancel_note_gen_queue", Mode::Async, cancel_note_gen_queue, Lane::Shared, {}, "number"},
      {"cmd_note_gen_state", Mode::Async, note_gen_state, Lane::Shared,
          {{"sessionId", "string"}}, "NoteGenState"},
      {"cmd_count_pending_notes", Mode::Async, count_pending_notes, Lane::Shared, {}, "number"},
      {"cmd_list_pending_sessions", Mode::Async, list_pending_sessions, Lane::Shared,
          {}, "PendingSession[]"},
      {"cmd_recording_will_pause_note_gen", Mode::Async, recording_will_pause_note_gen, Lane::Shared,
          {
          },
          "boolean"},
      {"cmd_regenerate_note_field", Mode::Async, regenerate_note_field, Lane::Shared,
          {{"sessionId", "string"}, {"fieldId", "string"}, {"instruction", "Opt<string>"}}, "null"},
  };
}

}  // namespace tess
