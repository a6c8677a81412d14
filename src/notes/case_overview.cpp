/*
 * Turns a patient's finalized session notes into a short case overview by one call to the llama
 * model, and saves it with the patient. Starting a run cancels the one in the slot, then a
 * background job readies the engine, loads and formats the notes, calls the model, strips a
 * lead-in phrase and stores the rest. The caller gets no result: progress goes out as started,
 * updated, failed and cancelled events. The job and a cancel share the regeneration's lock, stop
 * source and finished flag, so a run is not announced as both cancelled and updated. Where the
 * slot and that lock are both needed, the slot comes first.
 */
#include "notes/case_overview.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <span>

#include "db/db.hpp"
#include "lib/log.hpp"
#include "lib/panic.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "note_templates/note_templates.hpp"
#include "notes/note_run.hpp"
#include "notes/prompt/fit.hpp"
#include "notes/prompt/text_util.hpp"
#include "notes/notes_log.hpp"
#include "patients/patients.hpp"
#include "util/trim.hpp"

namespace tess {
namespace {

// Log target for a run after an import whose engine is not ready and for a job that could not be
// started; the other messages here go to kNotesLog.
constexpr std::string_view kSessionsLog = "app_lib::sessions";

// Newest first, so that the limit cuts off the oldest sessions; load_notes_for_case_overview turns
// the rows round afterwards.
constexpr std::string_view kOverviewNotesSql =
    R"(SELECT note_subjective, note_assessment, note_plan, note_format, recorded_at FROM sessions WHERE patient_id = ?1 AND status = 'finalized' ORDER BY recorded_at DESC LIMIT ?2)";

constexpr std::string_view kOverviewSystem =
    "You are a clinical documentation assistant. Write concise, accurate case overviews for "
    "therapy patients.";

// The part the events of a regeneration have in common; failed adds "reason" to it and updated
// adds "case_overview".
Json patient_payload(const std::string& patient_id) {
  Json payload = Json::object();
  payload["patient_id"] = patient_id;
  return payload;
}

void emit_failed(AppHandle& app, const std::string& patient_id, const std::string& reason) {
  Json payload = patient_payload(patient_id);
  payload["reason"] = reason;
  (void)app.emit("case-overview-regen-failed", payload);
}

// The first field with the role wins. The result is a view into the template or the fallback, so
// it must not outlive either.
std::string_view label_for(const NoteTemplate& note_template, FieldRole role,
                           std::string_view fallback) {
  for (const auto& field : note_template.fields) {
    if (field.role == role) return field.label;
  }
  return fallback;
}

// The user message of the overview call for notes already formatted, oldest first.
std::string overview_message(std::span<const std::string> notes) {
  // The joined notes are an argument and not part of the format string, so braces in a note are
  // printed as they stand. Notes A and B come out with a "---" line between them.
  return "The following are clinical notes from multiple therapy sessions for one patient, in "
         "chronological order.\n\nWrite a 3-5 sentence case overview summarizing the patient's "
         "presenting concerns, diagnosis (if documented), treatment approach, and trajectory to "
         "date. Be concise and clinical. Do not use the patient's name.\n\nSESSION NOTES:\n" +
         fmt::format("{}", fmt::join(notes, "\n\n---\n\n"));
}

}  // namespace

std::expected<std::string, std::string> case_overview_call(
    AppHandle& app, const std::vector<OverviewNoteRow>& rows, std::stop_token stop) {
  auto endpoint = llama_endpoint(app);
  // Without an endpoint there is nothing to call, so the run ends here with a message that
  // emit_failed later shows after "Couldn't generate the overview: ".
  if (!endpoint) {
    return std::unexpected(
        std::string("The AI engine is still starting up. Try again in a few seconds."));
  }
  const NotesModel tier = running_tier(app);
  const NoteRunLimits limits = served_note_limits(app, tier, stop);
  // Last use of the stop token, hence the move; served_note_limits above got a copy.
  const LlmCallConfig config = notes_call_config(app, limits, std::move(stop));
  // The oldest notes go first when the served context cannot hold all of them.
  std::vector<std::string> notes;
  for (const auto& row : rows) notes.push_back(format_note_for_overview(row));
  // The callback builds the system text and the whole user message for the notes still kept, so
  // the fit counts the instructions and separators too and not just the notes. The room is worked
  // out with the same overview_tokens that the call below passes as its answer limit.
  notes = fit_pieces_to_room(config, prompt_room(tier, limits.context_tokens, limits.overview_tokens),
                             std::move(notes), [](std::span<const std::string> kept) {
                               return std::string(kOverviewSystem) + "\n" +
                                      overview_message(kept);
                             });
  if (notes.size() < rows.size()) {
    log::info(kNotesLog, "Case overview: the {} newest of {} notes fit the model's context",
              notes.size(), rows.size());
  }
  auto outcome =
      call_llama_extract(config, kOverviewSystem, overview_message(notes), limits.overview_tokens);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(outcome->content);
}

// Returns the newest kOverviewNoteLimit finalized notes, oldest first. A patient with none gives
// an empty list, not an error.
std::expected<std::vector<OverviewNoteRow>, std::string> load_notes_for_case_overview(
    SqlConnection& connection, std::string_view patient_id) {
  auto rows = connection.query_map(
      kOverviewNotesSql,
      [](const SqlStatement& row) {
        // The column numbers follow the order of the SELECT in kOverviewNotesSql and must change
        // with it. The three sections may be null; format and recording time are read as plain
        // strings.
        return OverviewNoteRow{row.get<std::optional<std::string>>(0),
                               row.get<std::optional<std::string>>(1),
                               row.get<std::optional<std::string>>(2), row.get<std::string>(3),
                               row.get<std::string>(4)};
      },
      patient_id, kOverviewNoteLimit);
  if (!rows) return rows;
  // Rows for March, February and January become January, February, March, the chronological order
  // that the prompt promises the model.
  std::ranges::reverse(*rows);
  return rows;
}

// Labels come from the note's own template, so notes of different formats keep their own headings.
// A null section still gets its label, followed by empty text.
std::string format_note_for_overview(const OverviewNoteRow& row) {
  const std::string_view date = recorded_date_part(row.recorded_at);
  const NoteTemplate& note_template = template_by_id(row.note_format);
  return fmt::format("Session {}:\n{}: {}\n{}: {}\n{}: {}", date,
                     label_for(note_template, FieldRole::Subjective, "SUBJECTIVE"),
                     row.note_subjective.value_or(""),
                     label_for(note_template, FieldRole::Assessment, "ASSESSMENT"),
                     row.note_assessment.value_or(""),
                     label_for(note_template, FieldRole::Plan, "PLAN"), row.note_plan.value_or(""));
}

// The message for all given rows, with no fitting to the context; case_overview_call does that
// itself.
std::string case_overview_user_message(const std::vector<OverviewNoteRow>& rows) {
  std::vector<std::string> notes;
  for (const auto& row : rows) notes.push_back(format_note_for_overview(row));
  return overview_message(notes);
}

std::string strip_overview_preamble(std::string_view answer) {
  // Lower case, to match the lowered answer. Each form with a colon stands before the same one
  // without: otherwise "Here is a case overview: Stable" would match the short form and leave ":
  // Stable".
  static constexpr std::array<std::string_view, 5> kPreambles = {
      "here is a 3-5 sentence case overview:", "here is a 3-5 sentence case overview",
      "here is a case overview:", "here is a case overview", "case overview:"};
  std::string_view rest = answer;
  for (std::string_view preamble : kPreambles) {
    // The prefixes are ASCII, so a byte-wise comparison ignoring ASCII case is exact here.
    if (rest.size() >= preamble.size() &&
        prompt_text::ascii_lower(rest.substr(0, preamble.size())) == preamble) {
      rest = trim_start_whitespace(rest.substr(preamble.size()));
      // One preamble at most is removed. "Case overview: client reports less worry" becomes
      // "client reports less worry", and the capital is put back below.
      break;
    }
  }
  const std::string_view first = prompt_text::first_character(rest);
  // The first character is swapped as a whole, by its own byte length, since it may take more than
  // one byte. This also runs when no preamble was found.
  return prompt_text::upper(first) + std::string(rest.substr(first.size()));
}

// Loads, calls, saves and announces. The caller must not hold regen.lock, which is taken here
// after the model call.
void generate_case_overview(AppHandle& app, const std::string& patient_id, OverviewRegen& regen) {
  auto* db = app.state().get<AppDb>();
  if (db == nullptr) return;
  auto rows = db->with([&](SqlConnection& connection) {
    return load_notes_for_case_overview(connection, patient_id);
  });
  if (!rows || rows->empty()) return;

  // Runs without regen.lock: cancel() needs that lock to request the stop, so holding it here
  // would make a cancel wait for the whole model call.
  auto answer = case_overview_call(app, *rows, regen.stop.get_token());
  std::lock_guard<std::mutex> lock(regen.lock);
  // Decides between cancel and result. If cancel() got the lock first, the answer is dropped
  // unsaved and without an event. If this side did, finished is set and the lock stays held
  // through save and event, so a later cancel() finds the run finished and stays silent.
  if (regen.stop.stop_requested()) return;
  regen.finished = true;
  {
    if (!answer) {
      log::warn(kNotesLog, "Case overview generation failed: {}", answer.error());
      emit_failed(app, patient_id, fmt::format("Couldn't generate the overview: {}", answer.error()));
      return;
    }
    // A view into the answer, which must stay alive and unchanged until the overview has been made
    // from it.
    const std::string_view trimmed = trim_whitespace(*answer);
    if (trimmed.empty()) {
      log::warn(kNotesLog, "Case overview generation returned empty output for patient {}",
                patient_id);
      emit_failed(app, patient_id, "The model returned no overview text. Try again in a moment.");
      return;
    }
    // An answer that is only a preamble was not empty: its empty remainder is stored and
    // announced like any overview, and the page shows that there is none.
    const std::string overview = strip_overview_preamble(trimmed);
    // Saved before it is announced, so a page that reloads the patient on the event finds the new
    // text.
    if (auto stored = set_patient_case_overview(*db, patient_id, overview); !stored) {
      log::warn(kNotesLog, "Failed to save case overview: {}", stored.error());
      emit_failed(app, patient_id,
                  fmt::format("Couldn't save the generated overview: {}", stored.error()));
      return;
    }
    Json payload = patient_payload(patient_id);
    payload["case_overview"] = overview;
    (void)app.emit("case-overview-updated", payload);
  }
}

}  // namespace tess

namespace tess {
namespace {

// Body of the background job: gets the engine ready, which the stop can interrupt, then hands over
// to generate_case_overview.
void run_regeneration(AppHandle& app, const std::string& patient_id, CaseOverviewKind kind,
                      OverviewRegen& regen) {
  auto* db = app.state().get<AppDb>();
  std::expected<void, std::string> ready =
      db ? ensure_llama(app, *db, regen.stop.get_token())
         : std::unexpected(std::string("The database is not available."));
  if (!ready) {
    // Same protocol as after the model call: a cancelled run reports no failure, and one that
    // reports a failure can no longer be cancelled.
    std::lock_guard<std::mutex> lock(regen.lock);
    if (regen.stop.stop_requested()) return;
    regen.finished = true;
    switch (kind) {
      case CaseOverviewKind::AfterFinalize:
        log::warn(kNotesLog, "Case overview auto-regen: llama not ready: {}", ready.error());
        break;
      case CaseOverviewKind::Manual:
        log::warn(kNotesLog, "Case overview regen: llama not ready: {}", ready.error());
        break;
      // After an import the failure is only logged; the other two kinds break out of the switch
      // and also send the failed event.
      case CaseOverviewKind::AfterImport:
        log::warn(kSessionsLog, "Case overview regen after note import: llama not ready: {}",
                  ready.error());
        return;
    }
    emit_failed(app, patient_id, fmt::format("Couldn't start the AI engine: {}", ready.error()));
    return;
  }
  // A shortcut that spares the database read and the model call; the check that counts is the one
  // under the lock in generate_case_overview.
  if (regen.stop.stop_requested()) return;
  generate_case_overview(app, patient_id, regen);
  // Every early end (no notes, unreadable notes) finishes the regeneration too.
  std::lock_guard<std::mutex> lock(regen.lock);
  // The lock was released when generate_case_overview returned, so taking it again cannot
  // deadlock. Setting the flag a second time changes nothing.
  regen.finished = true;
}

}  // namespace

CaseOverviewRunner::~CaseOverviewRunner() {
  stop_all();
}

void CaseOverviewRunner::stop_all() {
  if (auto threads = threads_.lock()) {
    // All stops are requested before the first join, so the jobs wind down side by side instead of
    // one after the other. No cancelled event is sent on this path.
    for (auto& task : **threads) task.regen->stop.request_stop();
    (*threads)->clear();  // joins
  }
}

void CaseOverviewRunner::track(Task task) {
  auto threads = threads_.lock();
  if (!threads) {
    // Untracked, it could not be stopped at exit: it is stopped now and waited for.
    task.regen->stop.request_stop();
    return;
  }
  // Threads whose work has ended are joined as new ones come, so the list stays short.
  std::erase_if(**threads, [](const Task& t) { return t.ended->load(); });
  (*threads)->push_back(std::move(task));
}

// Does nothing when no run is in the slot or it has already finished, so it may be called at any
// time.
void CaseOverviewRunner::cancel(AppHandle& app) {
  auto slot = slot_.lock();
  if (!slot) return;
  // Emptying the slot means a second cancel finds nothing and sends no second event. The taken
  // copy shares ownership of the regeneration, which keeps its lock alive to the end of this
  // function.
  std::optional<Slot> taken = std::exchange(**slot, std::nullopt);
  if (!taken) return;
  std::lock_guard<std::mutex> lock(taken->regen->lock);
  if (taken->regen->finished) return;
  taken->regen->stop.request_stop();
  (void)app.emit("case-overview-regen-cancelled", patient_payload(taken->patient_id));
}

void CaseOverviewRunner::start(AppHandle& app, const std::string& patient_id,
                               CaseOverviewKind kind) {
  // Comes before the started event, so the page hears of the old run's end before the new run's
  // start, also when both are for the same patient.
  cancel(app);
  (void)app.emit("case-overview-regen-started", patient_payload(patient_id));
  // Shared by the job, the slot and the task list, since any of them may be the last to let go.
  // The job holds app by reference, so app must outlive it.
  auto regen = std::make_shared<OverviewRegen>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto thread = app.jobs().start(
      "case-overview", [&app, patient_id, kind, regen, ended](std::stop_token stop) {
        // The quit reaches the regeneration's own stop.
        std::stop_callback quit(stop, [regen] { regen->stop.request_stop(); });
        if (!run_catching("A case overview job",
                          [&] { run_regeneration(app, patient_id, kind, *regen); })) {
          emit_failed(app, patient_id, "The case overview could not be generated.");
        }
        // The job's last step: track() joins threads with this flag set, and such a join has next
        // to nothing left to wait for.
        ended->store(true);
      });
  if (!thread) {
    log::warn(kSessionsLog, "Case overview regeneration not started: {}", thread.error());
    return;
  }
  // The job is already running here and may even have finished; the finished flag then makes
  // in_flight() and cancel() treat the slot as idle.
  if (auto slot = slot_.lock()) **slot = Slot{patient_id, regen};
  track(Task{std::move(*thread), regen, ended});
}

// A finished run stays in the slot until the next cancel or start, so the finished flag, and not
// the slot alone, tells whether work is going on.
std::optional<std::string> CaseOverviewRunner::in_flight() {
  auto slot = slot_.lock();
  if (!slot || !**slot) return std::nullopt;
  std::lock_guard<std::mutex> lock((**slot)->regen->lock);
  if ((**slot)->regen->finished) return std::nullopt;
  return (**slot)->patient_id;
}

void start_case_overview(CaseOverviewRunner& runner, AppHandle& app, const std::string& patient_id,
                         CaseOverviewKind kind) {
  runner.start(app, patient_id, kind);
}

void start_case_overview_after_import(CaseOverviewRunner& runner, AppHandle& app,
                                      const std::string& patient_id) {
  runner.start(app, patient_id, CaseOverviewKind::AfterImport);
}

void cancel_case_overview(CaseOverviewRunner& runner, AppHandle& app) {
  runner.cancel(app);
}

// Does nothing when the app state holds no runner.
void cancel_case_overview_for_recording(AppHandle& app) {
  if (auto* runner = app.state().get<CaseOverviewRunner>()) runner->cancel(app);
}

std::optional<std::string> case_overview_in_flight(CaseOverviewRunner& runner) {
  return runner.in_flight();
}

namespace {

// Returns null as soon as the job has been handed over; the overview or the failure reaches the
// page as an event.
CommandResult regenerate_case_overview(CallContext& c) {
  TESS_TRY(patient_id, c.required<std::string>("patientId"));
  TESS_TRY(runner, c.state<CaseOverviewRunner>("runner"));
  start_case_overview(*runner, c.app(), patient_id, CaseOverviewKind::Manual);
  return Json(nullptr);
}

// Lets a page that missed the started event find out which patient, if any, has a run going.
CommandResult get_case_overview_in_flight(CallContext& c) {
  TESS_TRY(runner, c.state<CaseOverviewRunner>("runner"));
  auto patient = case_overview_in_flight(*runner);
  return patient ? Json(*patient) : Json(nullptr);
}

}  // namespace

std::vector<CommandSpec> case_overview_commands() {
  return {
      {"cmd_regenerate_case_overview", Mode::Sync, regenerate_case_overview, Lane::Shared,
          {{"patientId", "string"}}, "null"},
      {"cmd_get_case_overview_in_flight", Mode::Sync, get_case_overview_in_flight, Lane::Shared,
          {}, "string | null"},
  };
}

}  // namespace tess
