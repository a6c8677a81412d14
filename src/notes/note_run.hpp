// The run of one note-generation job: from the stored session to the saved note, with the
// streamed answer passed to the interface as it is written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/session_road.hpp"
#include "lib/app.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "note_templates/note_templates.hpp"
#include "notes/answer.hpp"
#include "notes/prompt.hpp"
#include "notes/prompt_fit.hpp"
#include "notes/records.hpp"

namespace tess {

class AppDb;

// One job of the note-generation queue.
struct NoteGenJob {
  std::string session_id;
  std::optional<std::string> pre_prompt;
  std::optional<std::string> field_id;
  bool replace_all = false;
  bool reformat = false;
  // The notes tier the queue resolved as it took the job, which the run builds its prompt for;
  // absent when the run is started without the queue, or before the model server is installed
  // (its device listing may then change the choice): the run resolves its own.
  std::optional<NotesModel> tier = std::nullopt;
};

// The answer bounds of the product's calls for a server with the tier's full context.
inline constexpr std::uint32_t kPlanSuggestionMaxTokens = 1024;
inline constexpr std::uint32_t kOverviewMaxTokens = 1000;

// The limits of a run's model calls. Tests shorten them; the defaults are the product's.
struct NoteRunLimits {
  std::chrono::seconds idle{90};                                 // silence within a stream
  std::chrono::milliseconds head{std::chrono::seconds(1800)};    // request sent to response head
  std::chrono::milliseconds connect{std::chrono::seconds(10)};   // TCP connect (extraction)
  std::chrono::milliseconds tokenize{std::chrono::seconds(60)};  // one /tokenize request
  std::size_t max_content_bytes = kMaxContentBytes;              // answer text of one call
  std::size_t max_line_bytes = kMaxLineBytes;                    // one line of the stream
  // When set, replaces the tier's token count above which a note takes two passes.
  std::optional<std::uint64_t> two_pass_tokens;
  std::uint32_t note_tokens = kNoteMaxTokens;        // the answer of one note call
  std::uint32_t extract_tokens = kExtractMaxTokens;  // the facts of one chunk of a long session
  // A free-text suggestion has no schema to end it: a small model can repeat itself until a
  // limit stops it.
  std::uint32_t plan_suggestion_tokens = kPlanSuggestionMaxTokens;
  std::uint32_t overview_tokens = kOverviewMaxTokens;  // the answer of a case overview
  // When set, the context one request gets, in place of what the running server reports; the
  // served one once the limits are fitted to it.
  std::optional<std::uint64_t> context_tokens;
  // Tokens a note prompt may take in that context, worked out with the other bounds from it;
  // nothing while the context is unknown or the tier's whole.
  std::optional<std::uint64_t> prompt_room;
};

// The limits a run uses: registered as shared state by tests, the defaults otherwise.
struct NoteRunSettings {
  NoteRunLimits limits;
};
NoteRunLimits note_run_limits(AppHandle& app);

// The limits fitted to the context a request gets. Below the tier's context every answer bound
// shrinks in proportion and the two-pass limit leaves room for the note's answer; the tier's
// values and the given limits stay upper bounds. An unknown context leaves them as they are.
NoteRunLimits fit_limits_to_context(NoteRunLimits limits, NotesModel tier,
                                    std::optional<std::uint64_t> context);
// The registered limits fitted to the context of the running server (or the registered one).
NoteRunLimits served_note_limits(AppHandle& app, NotesModel tier, std::stop_token stop);
// The tier of the running server; the larger tier, whose bounds are the smaller share of a
// context, when none is known.
NotesModel running_tier(AppHandle& app);

// The configuration of every call of the notes family (note, case overview, plan suggestion):
// sampling, response format and thinking from the environment, our own server's address, the
// limits and the caller's stop.
LlmCallConfig notes_call_config(AppHandle& app, const NoteRunLimits& limits,
                                std::stop_token stop);

// The run's outlet for what the pipeline produces while it works.
struct NoteSink {
  std::function<void(std::string_view)> emit_note_token;
  // A call for the note itself begins: attempt 0, then 1 for the retry.
  std::function<void(int attempt)> note_attempt;
  std::function<void(std::uint32_t chunk, std::uint32_t total)> emit_extraction_progress;
  std::function<void(std::string_view)> store_extractions;
};

struct NoteAnswer {
  std::string text;
  std::vector<NoteGenStats> stats;
  // Fields whose section was empty, a template placeholder or a copy of another section in
  // both attempts: left empty, and named to the interface.
  std::vector<std::string> unwritten_fields;
};

// The model's answer to one prompt: the extraction calls of a long session, the final call
// (retried once without a JSON object), then the goal steps. A failure text for the user.
std::expected<NoteAnswer, std::string> generate_note_answer(const NotePrompt& prompt,
                                                            const LlmCallConfig& config,
                                                            const NoteSink& sink);
// The user message of a two-pass synthesis; empty for another route.
std::string build_synthesis_user_message(const NotePrompt& prompt, std::string_view facts);

// --- The wait, told before it starts -----------------------------------------------------

struct NoteEstimate {
  double seconds = 0;
  std::uint64_t prompt_tokens = 0;  // every request of the run together, less what the server holds
  std::uint64_t answer_tokens = 0;
};

// One saying of the wait: the seconds left from now, the answer tokens still counted on and why
// it is said ("start" before the run, "writing" once the answer's own pace is measured, "long"
// when the answer runs past its usual length towards its cap, "retry" as the note is asked for
// again).
struct WaitSaying {
  double seconds = 0;
  std::uint64_t answer_tokens = 0;
  std::string_view reason;
};

// Re-says the wait while a run goes, whenever what is known of it changes: the answer's measured
// pace, an answer past its usual length (it may run to its cap), a retry. Called on the run's
// task only; `clock` is for tests.
class WaitTeller {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Say = std::function<void(const WaitSaying&)>;
  WaitTeller(std::optional<ServerSpeed> speed, std::uint32_t answer_cap, Say say,
             Clock clock = {});
  void start(const NoteEstimate& estimate);
  void attempt(int number);
  void token();

 private:
  void say(double seconds, std::uint64_t answer_tokens, std::string_view reason);
  std::chrono::steady_clock::time_point now() const;

  Say say_;
  Clock clock_;
  double expected_answer_ = 0;
  std::uint32_t cap_ = 0;
  double rate_ = 0;  // answer tokens a second: measured, else the stored speed's
  std::uint64_t tokens_ = 0;
  std::optional<std::chrono::steady_clock::time_point> first_token_;
  bool said_this_attempt_ = false;
  bool said_long_ = false;
  std::optional<std::pair<double, std::chrono::steady_clock::time_point>> last_;
};

// The speed after a run's calls: each rate is the tokens over the time of the calls that were
// long enough to time it, averaged with the earlier measurement; the answers' lengths likewise.
ServerSpeed blend_server_speed(std::optional<ServerSpeed> before,
                               std::span<const NoteGenStats> calls);
// The wait for a prompt at a measured speed, from the server's token counts (or the words when it
// could not count) and the route; nothing until both rates have been measured. `held_tokens` of a
// single-pass prompt are already in the server's cache and cost no evaluation.
std::optional<NoteEstimate> estimate_note_wait(const ServerSpeed& speed, const NotePrompt& prompt,
                                               const std::optional<TokenCounts>& counts,
                                               std::uint64_t held_tokens = 0);
// Of the prompt a note run of that session is about to send, the tokens the warm request of its
// recording left in the server (0 when another request has been sent since, or the prompt's start
// differs from what was warmed).
std::uint64_t held_prompt_tokens(AppHandle& app, const std::string& session_id,
                                 const NotePrompt& prompt);
// The measured speed of this process's server, else the one stored with the settings.
std::optional<ServerSpeed> known_server_speed(AppHandle& app, AppDb& db);
void remember_server_speed(AppHandle& app, AppDb& db, const ServerSpeed& speed);

// --- Merging the answer with the stored note ---------------------------------------------

// Ids of fields whose provenance says the clinician wrote them ("edited" or "imported").
std::vector<std::string> edited_field_ids(const FieldMetaMap& meta);
// The answer with the stored text put back for the candidates of role subjective to plan.
std::pair<ParsedNoteAnswer, std::vector<std::string>> merge_note_keeping_edits(
    const NoteTemplate& note_template, const ParsedNoteAnswer& answer, const CurrentNote& current,
    const std::vector<std::string>& candidates);
// The stored note with only the one field's section taken from the answer.
ParsedNoteAnswer merge_single_field(const NoteTemplate& note_template, std::string_view field_id,
                                    const ParsedNoteAnswer& answer, const CurrentNote& current);
// Model-filled fields not in kept, in template order.
std::vector<std::string> rendered_field_ids(const NoteTemplate& note_template,
                                            const std::vector<std::string>& kept);
void mark_fields_rendered(FieldMetaMap& meta, const std::vector<std::string>& ids);
// Fields the clinician wrote after the run read the note: their entry in `latest` is "edited"
// or "imported" and differs from the one in `at_start`.
std::vector<std::string> fields_edited_since(const FieldMetaMap& at_start,
                                             const FieldMetaMap& latest);

// --- Reads and text helpers --------------------------------------------------------------

// The date of a stored time: its first ten bytes, or the whole text when it is no longer or
// those bytes end inside a character.
std::string_view recorded_date_part(std::string_view recorded_at);

// The assessments of the patient's two newest finalized notes other than this session, as
// "Session {date} — clinical impression:\n{text}"; empty on any read problem.
std::vector<std::string> load_prior_finalized_notes(AppDb& db, std::string_view patient_id,
                                                    std::string_view session_id);
// Time stamps at line starts and bracketed clock times removed.
std::string strip_transcript_timestamps(std::string_view text);

// The refusal of an answer whose sections are all blank: the stored note is kept.
inline constexpr std::string_view kEmptyNote =
    "The notes model returned an empty note. Try again, or choose a larger notes model in "
    "Settings.";
// The refusal of a field run whose answer gave the field no usable text: the stored one stays.
inline constexpr std::string_view kFieldUnwritten =
    "The notes model gave this section no usable text (it was empty or a template placeholder), "
    "so the stored text was kept. Try again, or choose a larger notes model in Settings.";
// The refusal of an answer that held no note: the stored note is kept.
inline constexpr std::string_view kAnswerNotJson =
    "The AI model's answer could not be read as a note, so the stored note was left unchanged. "
    "Try regenerating the note.";

// Turns one job into a stored note; the outcome reaches the interface only through the
// `notes-*` events and the database. A stop request ends the run where it stands: every wait
// checks it, a transfer in progress is aborted, and nothing is written or emitted after it,
// except that once the final answer has arrived the run finishes.
void run_note_generation(AppHandle& app, const NoteGenJob& job, std::stop_token stop);
// While a session is recorded: the server evaluates the note prompt of that session as far as
// its transcript begins (the instructions, the template, what is known of the client), so that
// the note asked for after the stop starts from there. Called once the server answers; a
// failure only costs the head start.
void warm_note_prompt(AppHandle& app, const std::string& session_id, std::stop_token stop);

}  // namespace tess
