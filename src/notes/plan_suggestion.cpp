/*
 * Streams treatment plan suggestions for one session's transcript to the interface as events. The
 * suggest command loads the session and hands its transcript to a background job; the job waits
 * for the engine, trims the transcript to the model's context, forwards tokens as they arrive and
 * closes with a done or an error event, or with neither once it sees a stop. The list of running
 * jobs sits behind a lock shared by starting, cancelling and shutdown, while each job reports its
 * end through an atomic flag of its own.
 */
#include "notes/plan_suggestion.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <span>

#include "db/db.hpp"
#include "lib/log.hpp"
#include "lib/panic.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "notes/note_run.hpp"
#include "notes/prompt/fit.hpp"
#include "notes/prompt/texts.hpp"
#include "notes/notes_log.hpp"
#include "sessions/sessions.hpp"
#include "util/trim.hpp"

namespace tess {
namespace {

constexpr std::string_view kEmptyPlanSuggestion =
    "The notes model returned no suggestions. Try again, or choose a larger notes model in "
    "Settings.";

// Each event carries the session id, so a listener can tell apart suggestions that run at the same
// time. A token event, for example, is {"session_id": "s1", "token": "Continue"}.
Json session_payload_with(const std::string& session_id, std::string_view key,
                          std::string_view value) {
  Json payload = Json::object();
  payload["session_id"] = session_id;
  payload[std::string(key)] = std::string(value);
  return payload;
}

// The transcript in pieces that join back to it exactly: its lines, a long one cut after a
// space, so that a transcript without line breaks can still lose its start alone.
std::vector<std::string> transcript_pieces(std::string_view transcript) {
  constexpr std::size_t kPieceBytes = 2000;
  std::vector<std::string> pieces;
  while (!transcript.empty()) {
    std::size_t end = transcript.find('\n');
    end = end == std::string_view::npos ? transcript.size() : end + 1;
    // 2000 bytes is where the search for a space begins, not a hard limit. A 5000-byte line with a
    // space at offset 2003 gives a first piece of 2004 bytes, and the remaining 2996 go round the
    // loop again. With no later space in the line, the rest stays in one piece, so no word is cut.
    if (end > kPieceBytes) {
      const std::size_t space = transcript.find(' ', kPieceBytes);
      if (space != std::string_view::npos && space + 1 < end) end = space + 1;
    }
    pieces.emplace_back(transcript.substr(0, end));
    transcript.remove_prefix(end);
  }
  return pieces;
}

// The streamed answer through the note client: the notes' sampling and limits, their failure
// texts, the stop, and a token bound of its own. The start of a transcript the served context
// cannot hold is left out: the plan is mostly agreed towards a session's end.
std::expected<std::string, std::string> stream_plan_answer(AppHandle& app,
                                                           std::string_view transcript,
                                                           const TokenCallback& on_token,
                                                           std::stop_token stop) {
  if (!llama_endpoint(app)) {
    return std::unexpected(
        std::string("The AI engine is still starting up. Try again in a few seconds."));
  }
  const NotesModel tier = running_tier(app);
  const NoteRunLimits limits = served_note_limits(app, tier, stop);
  // The stop token is moved away here, so whatever else needs it, like the limits above, has to
  // come first.
  const LlmCallConfig config = notes_call_config(app, limits, std::move(stop));
  const auto join = [](std::span<const std::string> kept) {
    return fmt::format("{}", fmt::join(kept, ""));
  };
  // The room is worked out with the answer's token bound, the same bound the call below is given,
  // so prompt and answer are budgeted together.
  const std::string kept = join(fit_pieces_to_room(
      config, prompt_room(tier, limits.context_tokens, limits.plan_suggestion_tokens),
      transcript_pieces(transcript), [&](std::span<const std::string> pieces) {
        // Measures the whole prompt for a candidate set of pieces, system text and fixed wording
        // included, not the transcript alone. The message builder is the one used for the real
        // call; a different one here would make the fit wrong.
        return std::string(prompt_texts::kProSystemPrompt) + "\n" +
               plan_suggestion_message(join(pieces));
      }));
  // Comparing lengths is enough to detect a cut because the pieces join back to the transcript
  // byte for byte.
  if (kept.size() < transcript.size()) {
    log::info(kNotesLog, "plan-suggestion: the last {} of {} transcript bytes fit the model's context",
              kept.size(), transcript.size());
  }
  auto outcome = call_llama_streamed_text(config, prompt_texts::kProSystemPrompt,
                                          plan_suggestion_message(kept),
                                          limits.plan_suggestion_tokens, on_token);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(outcome->content);
}

}  // namespace

std::string plan_suggestion_message(std::string_view transcript) {
  return fmt::format(
      "Based only on the session transcript below, suggest evidence-based treatment plan "
      "additions.\nOnly include interventions and recommendations directly supported by what was "
      "discussed in this session.\nDo not invent goals, homework, or interventions not grounded "
      "in the transcript.\n\nSESSION TRANSCRIPT:\n{}\n\nProvide concise treatment plan "
      "suggestions as short bullet points.",
      transcript);
}

// Runs on the job's thread and blocks until the answer is complete. The stop is checked again
// after each long wait, before anything is reported, so a cancelled suggestion does not show up as
// a failure.
void suggest_treatment_plan(AppHandle& app, const std::string& session_id,
                            const std::string& transcript, std::stop_token stop) {
  auto* db = app.state().get<AppDb>();
  if (db == nullptr) return;
  // Our own server, started or waited for; never whatever else listens on a port.
  if (auto ready = ensure_llama(app, *db, stop); !ready) {
    if (stop.stop_requested()) return;
    log::warn(kNotesLog, "plan-suggestion: AI engine not ready: {}", ready.error());
    (void)app.emit("plan-suggestion-error", session_payload_with(session_id, "error", ready.error()));
    return;
  }
  if (stop.stop_requested()) return;
  auto answer = stream_plan_answer(
      app, transcript,
      [&](std::string_view token) {
        // Tokens can still arrive between the stop request and the end of the call; they are
        // dropped.
        if (stop.stop_requested()) return;
        (void)app.emit("plan-suggestion-token", session_payload_with(session_id, "token", token));
      },
      stop);
  if (stop.stop_requested()) return;
  if (!answer) {
    log::warn(kNotesLog, "plan-suggestion failed: {}", answer.error());
    (void)app.emit("plan-suggestion-error", session_payload_with(session_id, "error", answer.error()));
    return;
  }
  // Nothing written is no suggestion: the interface must not show an empty one as finished.
  if (trim_whitespace(*answer).empty()) {
    log::warn(kNotesLog, "plan-suggestion: the answer was empty ({} chars)", answer->size());
    (void)app.emit("plan-suggestion-error",
                   session_payload_with(session_id, "error", kEmptyPlanSuggestion));
    return;
  }
  (void)app.emit("plan-suggestion-done", session_payload_with(session_id, "text", *answer));
}

PlanSuggestions::~PlanSuggestions() {
  stop_all();
}

// Every job is asked to stop before the first join, so they wind down together rather than one
// after another. The lock is held during the joins, which works because the job body never takes
// it; a job that did would deadlock here.
void PlanSuggestions::stop_all() {
  if (auto tasks = tasks_.lock()) {
    for (auto& task : **tasks) task.thread.request_stop();
    (*tasks)->clear();  // joins
  }
}

// The job keeps a reference to the app, which must therefore outlive it; the destructor's join
// bounds that time. An earlier suggestion for the same session is left running.
void PlanSuggestions::start(AppHandle& app, const std::string& session_id,
                            std::string transcript) {
  // Shared by the job and its list entry, since the entry may move within the vector while the job
  // still has to set the flag.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Taken before the thread starts and held until the entry is listed, so a cancel cannot slip in
  // between and miss the new job.
  auto tasks = tasks_.lock();
  if (!tasks) return;
  auto thread = app.jobs().start(
      "plan-suggestion",
      [&app, session_id, transcript = std::move(transcript), ended](std::stop_token stop) {
        if (!run_catching("A treatment plan suggestion",
                          [&] { suggest_treatment_plan(app, session_id, transcript, stop); })) {
          (void)app.emit("plan-suggestion-error",
                         session_payload_with(session_id, "error",
                                              "The suggestion failed unexpectedly."));
        }
        // Set last, and also after a caught exception, so joining an ended job waits only for its
        // thread to return.
        ended->store(true);
      });
  if (!thread) {
    log::warn(kNotesLog, "Treatment plan suggestion not started: {}", thread.error());
    return;
  }
  // Suggestions that have ended are joined as new ones come, so the list stays short.
  std::erase_if(**tasks, [](const Task& t) { return t.ended->load(); });
  (*tasks)->push_back(Task{session_id, std::move(*thread), ended});
}

// Only requests the stop and does not wait; the entry stays listed until a later start or shutdown
// removes it. With two running jobs and one ended for the session, the result is 2.
std::size_t PlanSuggestions::cancel(const std::string& session_id) {
  auto tasks = tasks_.lock();
  if (!tasks) return 0;
  std::size_t stopped = 0;
  for (auto& task : **tasks) {
    if (task.session_id == session_id && !task.ended->load()) {
      task.thread.request_stop();
      ++stopped;
    }
  }
  return stopped;
}

namespace {

// Answers null as soon as the job is handed over; the suggestion itself, or its failure, arrives
// through the events.
CommandResult suggest_plan(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(db, c.state<AppDb>("db"));
  TESS_TRY(suggestions, c.state<PlanSuggestions>("suggestions"));
  TESS_TRY(session, load_session(*db, session_id));
  if (!session) return std::unexpected(std::string("Session not found"));
  if (!session->transcript) return std::unexpected(std::string("Session has no transcript"));
  suggestions->start(c.app(), session_id, *session->transcript);
  return Json(nullptr);
}

CommandResult cancel_plan(CallContext& c) {
  TESS_TRY(session_id, c.required<std::string>("sessionId"));
  TESS_TRY(suggestions, c.state<PlanSuggestions>("suggestions"));
  return Json(static_cast<std::uint64_t>(suggestions->cancel(session_id)));
}

}  // namespace

std::vector<CommandSpec> plan_suggestion_commands() {
  return {
      {"cmd_suggest_treatment_plan", Mode::Async, suggest_plan, Lane::Shared,
          {{"sessionId", "string"}}, "null"},
      {"cmd_cancel_treatment_plan_suggestion", Mode::Sync, cancel_plan, Lane::Shared,
          {{"sessionId", "string"}}, "number"},
  };
}

}  // namespace tess
