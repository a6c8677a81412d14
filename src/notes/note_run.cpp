// The run of one note-generation job: check the session, make the model server ready, build
// the prompt, let the pipeline answer, keep the clinician's edits, save the note with its
// provenance and report.
#include "notes/note_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <variant>

#include "db/db.hpp"
#include "lib/log.hpp"
#include "notes/note_commands.hpp"
#include "notes/note_queue.hpp"
#include "notes/note_store.hpp"
#include "notes/notes_log.hpp"
#include "patients/patients.hpp"
#include "sessions/sessions.hpp"
#include "telemetry/telemetry.hpp"
#include "util/trim.hpp"
#include "util/json.hpp"
#include "util/tuning.hpp"

namespace tess {
namespace {

bool is_note_role(FieldRole role) {
  return role == FieldRole::Subjective || role == FieldRole::Objective ||
         role == FieldRole::Assessment || role == FieldRole::Plan;
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::ranges::find(ids, id) != ids.end();
}

std::optional<std::string> config_text(AppDb& db, std::string_view key) {
  auto value = get_config_value(db, key);
  if (!value || !*value) return std::nullopt;
  return **value;
}

CurrentNote stored_note(const Session& s) {
  return CurrentNote{s.note_subjective.value_or(""), s.note_objective.value_or(""),
                     s.note_assessment.value_or(""), s.note_plan.value_or(""),
                     s.session_summary.value_or("")};
}

FieldMetaMap stored_field_meta(const Session& s) {
  if (!s.note_field_meta) return {};
  auto read = read_field_meta_map(*s.note_field_meta);
  return read ? std::move(*read) : FieldMetaMap{};
}

bool has_stored_note(const Session& s) {
  for (const auto* column :
       {&s.note_subjective, &s.note_objective, &s.note_assessment, &s.note_plan}) {
    if (*column && !trim_whitespace(**column).empty()) return true;
  }
  return false;
}

std::string_view route_name(const NoteRoute& route) {
  switch (route.index()) {
    case 0:
      return "single-pass";
    case 1:
      return "two-pass";
    case 2:
      return "revision";
    default:
      return "field";
  }
}

std::string_view pipeline_name(const NoteRoute& route) {
  switch (route.index()) {
    case 0:
      return "legacy-single";
    case 1:
      return "legacy-two-pass";
    case 2:
      return "legacy-revision";
    default:
      return "legacy-field";
  }
}

std::string_view tier_display(NotesModel tier) {
  return tier == NotesModel::Lite ? "Lite" : "Pro";
}

// Everything the prompt needs, read once; each read problem gives its default.
NotePromptInput load_note_prompt_input(AppDb& db, const Session& session, std::string transcript,
                                       const NoteGenJob& job, NotesModel tier) {
  NotePromptInput in;
  in.transcript = std::move(transcript);
  const auto turns = session.transcript_turns
                         ? *session.transcript_turns
                         : parse_transcript_turns(session.transcript.value_or(""));
  for (const auto& t : turns) in.turn_speakers.push_back(t.speaker);
  in.session_type = session.session_type;
  in.session_setting = session.session_setting;
  in.note_density = config_text(db, "note_density").value_or("brief");
  in.note_quotes = config_text(db, "note_quotes").value_or("some");
  in.custom_instructions = config_text(db, "note_custom_instructions").value_or("");
  in.therapist_pronouns = config_text(db, "therapist_pronouns");
  in.modality = "cbt";
  std::optional<Patient> patient;
  if (auto loaded = load_patient(db, session.patient_id); loaded && *loaded) patient = **loaded;
  if (patient) {
    in.modality = patient->modality;
    for (const auto& d : patient->diagnoses) in.diagnoses.push_back(d.label);
    in.case_overview = patient->case_overview.value_or("");
    in.client_pronouns = patient->pronouns;
    in.treatment_goals = patient->treatment_goals;
  }
  if (!job.reformat && has_stored_note(session)) {
    in.template_id = session.note_format;
  } else if (patient && patient->note_format) {
    in.template_id = *patient->note_format;
  } else {
    in.template_id = config_text(db, "note_format").value_or("soap");
  }
  in.pre_prompt = job.pre_prompt;
  if (!job.reformat) in.existing_note = stored_note(session);
  if (session.note_extractions && !session.note_extractions->empty()) {
    in.cached_extractions = session.note_extractions;
  }
  in.field_id = job.field_id;
  in.tier = tier;
  in.replace_all = job.replace_all;
  in.inline_goal_selection =
      tier == NotesModel::Lite && template_by_id(in.template_id).id == "girp";
  return in;
}

std::string scaffold_text(const NotePromptInput& input) {
  NotePromptInput copy = input;
  copy.transcript.clear();
  copy.token_counts.reset();
  copy.existing_note.reset();
  copy.cached_extractions.reset();
  const NotePrompt prompt = build_note_prompt(copy);
  if (const auto* single = std::get_if<SinglePassRoute>(&prompt.route)) {
    return prompt.system + "\n" + single->user;
  }
  return prompt.system;
}

// The answer bound of one extraction: the facts of every chunk must fit the synthesis next to
// its scaffold, with a quarter of the room left for the chunk labels and earlier impressions.
std::uint32_t extraction_bound(const NotePrompt& prompt, const NotePromptInput& input,
                               const NoteRunLimits& limits) {
  const std::uint32_t configured = limits.extract_tokens;
  const auto* route = std::get_if<TwoPassRoute>(&prompt.route);
  if (route == nullptr || route->chunks.empty() || !input.token_counts) return configured;
  const std::uint64_t limit = limits.prompt_room.value_or(two_pass_token_limit(prompt.tier));
  const std::uint64_t scaffold = input.token_counts->scaffold;
  const std::uint64_t room = limit > scaffold ? (limit - scaffold) * 3 / 4 : 0;
  constexpr std::uint64_t kFewestFactTokens = 64;
  const std::uint64_t each = std::max(kFewestFactTokens, room / route->chunks.size());
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(configured, each));
}

// Emits and writes only while the run has not been told to stop.
class RunReporter {
 public:
  RunReporter(AppHandle& app, std::string session_id, std::stop_token stop)
      : app_(app), session_id_(std::move(session_id)), stop_(std::move(stop)) {}

  bool stopped() const { return stop_.stop_requested(); }

  void error(std::string_view text) {
    if (stopped()) return;
    Json payload = Json::object();
    payload["session_id"] = session_id_;
    payload["error"] = std::string(text);
    (void)app_.emit("notes-error", payload);
  }
  void token(std::string_view piece) {
    if (stopped()) return;
    Json payload = Json::object();
    payload["session_id"] = session_id_;
    payload["token"] = std::string(piece);
    (void)app_.emit("notes-token", payload);
  }
  void estimate(const WaitSaying& saying, std::uint64_t prompt_tokens) {
    if (stopped()) return;
    Json payload = Json::object();
    payload["session_id"] = session_id_;
    payload["seconds"] = static_cast<std::uint64_t>(saying.seconds + 0.5);
    payload["prompt_tokens"] = prompt_tokens;
    payload["answer_tokens"] = saying.answer_tokens;
    payload["reason"] = std::string(saying.reason);
    (void)app_.emit("notes-estimate", payload);
  }
  void progress(std::uint32_t chunk, std::uint32_t total) {
    if (stopped()) return;
    Json payload = Json::object();
    payload["session_id"] = session_id_;
    payload["chunk"] = chunk;
    payload["total"] = total;
    (void)app_.emit("notes-extraction-progress", payload);
  }
  // The run's own emits end here once a stop is asked for; notes-done follows an answer that
  // has arrived, whatever happens to the stop afterwards.
  void done(const Session& session, const std::vector<std::string>& kept,
            const std::vector<std::string>& empty_fields) {
    Json payload = Json::object();
    payload["session"] = session_to_json(session);
    payload["kept"] = kept;
    // The fields the model gave no usable text, left empty for the clinician to write.
    payload["empty_fields"] = empty_fields;
    (void)app_.emit("notes-done", payload);
  }

 private:
  AppHandle& app_;
  std::string session_id_;
  std::stop_token stop_;
};

}  // namespace

NoteRunLimits note_run_limits(AppHandle& app) {
  if (auto* settings = app.state().get<NoteRunSettings>()) return settings->limits;
  return {};
}

NoteRunLimits fit_limits_to_context(NoteRunLimits limits, NotesModel tier,
                                    std::optional<std::uint64_t> context) {
  const std::uint64_t full = tier_context_size(tier);
  if (!context || *context >= full) return limits;
  const std::uint64_t served = *context;
  const auto share = [&](std::uint32_t configured, std::uint32_t product) {
    const std::uint64_t part = std::max<std::uint64_t>(1, std::uint64_t{product} * served / full);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(configured, part));
  };
  limits.note_tokens = share(limits.note_tokens, kNoteMaxTokens);
  limits.extract_tokens = share(limits.extract_tokens, kExtractMaxTokens);
  limits.plan_suggestion_tokens = share(limits.plan_suggestion_tokens, kPlanSuggestionMaxTokens);
  limits.overview_tokens = share(limits.overview_tokens, kOverviewMaxTokens);
  limits.prompt_room = std::min(prompt_room(tier, served, limits.note_tokens),
                                two_pass_token_limit(tier));
  std::uint64_t two_pass = limits.two_pass_tokens.value_or(two_pass_token_limit(tier));
  if (two_pass == 0) two_pass = two_pass_token_limit(tier);
  limits.two_pass_tokens = std::min(two_pass, *limits.prompt_room);
  return limits;
}

NotesModel running_tier(AppHandle& app) {
  auto state = llama_state(app);
  if (!state) return NotesModel::Pro;
  return (*state)->loaded_tier().value_or(NotesModel::Pro);
}

NoteRunLimits served_note_limits(AppHandle& app, NotesModel tier, std::stop_token stop) {
  const NoteRunLimits limits = note_run_limits(app);
  std::optional<std::uint64_t> context = limits.context_tokens;
  if (!context) {
    const ServedContext served = served_context(notes_call_config(app, limits, std::move(stop)));
    context = served.tokens();
    log::info(kNotesLog, "notes: served context slot={} train={}",
              served.slot ? fmt::format("{}", *served.slot) : std::string("unknown"),
              served.train ? fmt::format("{}", *served.train) : std::string("unknown"));
  }
  NoteRunLimits fitted = fit_limits_to_context(limits, tier, context);
  fitted.context_tokens = context;
  return fitted;
}

LlmCallConfig notes_call_config(AppHandle& app, const NoteRunLimits& limits,
                                std::stop_token stop) {
  LlmCallConfig config;
  config.sampling = sampling_params_from_env();
  if (auto endpoint = llama_endpoint(app)) config.endpoint = *endpoint;
  config.use_json_schema = !process_tuning().note_json_object;
  config.thinking = process_tuning().note_thinking;
  config.idle_limit = limits.idle;
  config.head_limit = limits.head;
  config.connect_limit = limits.connect;
  config.tokenize_limit = limits.tokenize;
  config.max_content_bytes = limits.max_content_bytes;
  config.max_line_bytes = limits.max_line_bytes;
  config.note_max_tokens = limits.note_tokens;
  config.extract_max_tokens = limits.extract_tokens;
  config.stop = std::move(stop);
  return config;
}

std::vector<std::string> edited_field_ids(const FieldMetaMap& meta) {
  std::vector<std::string> out;
  for (const auto& [id, entry] : meta) {
    auto source = entry.find("source");
    if (source != entry.end() && source->is_string() &&
        (*source == "edited" || *source == "imported")) {
      out.push_back(id);
    }
  }
  return out;
}

std::vector<std::string> fields_edited_since(const FieldMetaMap& at_start,
                                             const FieldMetaMap& latest) {
  std::vector<std::string> out;
  for (const auto& id : edited_field_ids(latest)) {
    auto before = at_start.find(id);
    if (before == at_start.end() || before->second != latest.at(id)) out.push_back(id);
  }
  return out;
}

std::pair<ParsedNoteAnswer, std::vector<std::string>> merge_note_keeping_edits(
    const NoteTemplate& note_template, const ParsedNoteAnswer& answer, const CurrentNote& current,
    const std::vector<std::string>& candidates) {
  ParsedNoteAnswer out = answer;
  std::vector<std::string> kept;
  if (candidates.empty()) return {out, kept};
  for (const auto& field : note_template.fields) {
    if (field.fill != FieldFill::Model || !contains(candidates, field.id)) continue;
    if (!is_note_role(field.role)) continue;
    *role_section(out, field.role) = std::string(note_text_for_role(current, field.role));
    kept.push_back(field.id);
  }
  return {out, kept};
}

ParsedNoteAnswer merge_single_field(const NoteTemplate& note_template, std::string_view field_id,
                                    const ParsedNoteAnswer& answer, const CurrentNote& current) {
  ParsedNoteAnswer out;
  out.subjective = current.subjective;
  out.objective = current.objective;
  out.assessment = current.assessment;
  out.plan = current.plan;
  out.recap = current.recap;
  out.answer_was_json = answer.answer_was_json;
  auto field = std::ranges::find(note_template.fields, field_id, &Field::id);
  if (field != note_template.fields.end() && is_note_role(field->role)) {
    *role_section(out, field->role) = *role_section(answer, field->role);
  }
  return out;
}

std::vector<std::string> rendered_field_ids(const NoteTemplate& note_template,
                                            const std::vector<std::string>& kept) {
  std::vector<std::string> out;
  for (const auto& field : note_template.fields) {
    if (field.fill == FieldFill::Model && !contains(kept, field.id)) out.push_back(field.id);
  }
  return out;
}

void mark_fields_rendered(FieldMetaMap& meta, const std::vector<std::string>& ids) {
  const auto now = unix_seconds_now();
  for (const auto& id : ids) {
    Json entry = Json::object();
    entry["source"] = "render";
    entry["at"] = now;
    entry["prompt_version"] = std::string(kPromptVersion);
    meta[id] = std::move(entry);
  }
}

namespace {

// The session a job may run on, checked again for the draft: it may have changed while queued.
std::expected<Session, std::string> load_runnable_session(AppDb& db, const std::string& id) {
  auto loaded = load_session(db, id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) {
    return std::unexpected(std::string("Session not found (it may have been deleted while queued)"));
  }
  Session session = std::move(**loaded);
  if (auto may = may_draft_note(session); !may) return std::unexpected(std::move(may.error().text));
  return session;
}

// The server's token counts of the scaffold and the transcript, when it can count both; the
// route then follows tokens rather than words.
void count_prompt_input_tokens(const LlmCallConfig& config, NotePromptInput& input,
                               const RunReporter& report) {
  auto scaffold = tokenize(config, scaffold_text(input));
  if (report.stopped()) return;
  if (!scaffold) {
    log::warn(kNotesLog, "notes gen: /tokenize unavailable ({}) — routing by word count",
              scaffold.error());
    return;
  }
  auto counted = tokenize(config, input.transcript);
  if (report.stopped()) return;
  if (counted) {
    input.token_counts = TokenCounts{counted.value(), scaffold.value()};
  } else {
    log::warn(kNotesLog, "notes gen: /tokenize unavailable ({}) — routing by word count",
              counted.error());
  }
}

// What the run holds between its steps once the session, the server and the input are known.
struct NoteRunContext {
  AppHandle& app;
  AppDb& db;
  const NoteGenJob& job;
  RunReporter& report;
  const Session& session;
  NotesModel tier;
  NoteRunLimits limits;
  LlmCallConfig config;
  NotePromptInput input;
};

// The prompt; a long session's synthesis also sees the patient's earlier impressions.
NotePrompt build_run_prompt(NoteRunContext& run) {
  NotePromptInput& input = run.input;
  input.prior_notes.clear();
  NotePrompt built = build_note_prompt(input);
  if (std::holds_alternative<TwoPassRoute>(built.route)) {
    input.prior_notes = load_prior_finalized_notes(run.db, run.session.patient_id, run.session.id);
    built = build_note_prompt(input);
  }
  log::warn(kNotesLog,
            "notes gen: {} words, tokens={}/{} (transcript/scaffold), routing={}, tier={}, "
            "path={}, cached_extractions={}, prompt_version={}, pipeline={}",
            built.word_count, input.token_counts ? input.token_counts->transcript : 0,
            input.token_counts ? input.token_counts->scaffold : 0,
            input.token_counts ? "tokens" : "words", tier_display(built.tier),
            route_name(built.route), input.cached_extractions ? "true" : "false", kPromptVersion,
            pipeline_name(built.route));
  run.config.extract_max_tokens = extraction_bound(built, input, run.limits);
  return built;
}

// The model's answer; a single request the server refuses as too long is asked once more in two
// passes. The prompt is the one the answer came from.
std::expected<NoteAnswer, std::string> answer_note(NoteRunContext& run, NotePrompt& prompt,
                                                   WaitTeller& teller) {
  RunReporter& report = run.report;
  NoteSink sink;
  sink.emit_note_token = [&report, &teller](std::string_view piece) {
    report.token(piece);
    teller.token();
  };
  sink.note_attempt = [&teller](int attempt) { teller.attempt(attempt); };
  sink.emit_extraction_progress = [&report](std::uint32_t chunk, std::uint32_t total) {
    report.progress(chunk, total);
  };
  sink.store_extractions = [&](std::string_view facts) {
    if (!report.stopped()) (void)set_note_extractions(run.db, run.session.id, facts);
  };
  bool refused_as_too_long = false;
  LlmCallConfig config = run.config;
  config.refused_as_too_long = &refused_as_too_long;
  auto answer = generate_note_answer(prompt, config, sink);
  if (!answer && refused_as_too_long &&
      !std::holds_alternative<TwoPassRoute>(prompt.route) && !report.stopped()) {
    // The server's context is smaller than the budget assumed: once more, in two passes over
    // pieces half the size of what was sent.
    NotePromptInput& input = run.input;
    const std::uint64_t budget = input.two_pass_tokens.value_or(two_pass_token_limit(run.tier));
    const std::uint64_t sent = input.token_counts
                                   ? input.token_counts->transcript + input.token_counts->scaffold
                                   : kTokensPerWordEstimate * prompt.word_count;
    input.two_pass_tokens = std::max<std::uint64_t>(1, std::min(budget, sent) / 2);
    log::warn(kNotesLog,
              "notes gen: the server refused the request as too long — retrying in two passes "
              "(limit {} tokens)",
              *input.two_pass_tokens);
    prompt = build_run_prompt(run);
    answer = generate_note_answer(prompt, run.config, sink);
  }
  return answer;
}

// The note to save: the answer merged with the stored note, keeping what the clinician wrote,
// before the run or while it ran.
struct MergedNote {
  ParsedNoteAnswer note;
  std::vector<std::string> kept;
  FieldMetaMap meta;
};

// The stored note with the fields the clinician changed since the run read it put back in, and
// which fields those were; their provenance entries are taken into `meta`.
std::vector<std::string> take_late_edits(AppDb& db, const Session& session,
                                         const NoteTemplate& note_template,
                                         const FieldMetaMap& meta_at_start, CurrentNote& current,
                                         FieldMetaMap& meta) {
  std::vector<std::string> late_edits;
  auto fresh = load_session(db, session.id);
  if (!fresh || !*fresh) return late_edits;
  const FieldMetaMap latest = stored_field_meta(**fresh);
  late_edits = fields_edited_since(meta_at_start, latest);
  const CurrentNote fresh_note = stored_note(**fresh);
  for (const auto& id : late_edits) {
    meta[id] = latest.at(id);
    auto field = std::ranges::find(note_template.fields, id, &Field::id);
    if (field == note_template.fields.end() || !is_note_role(field->role)) continue;
    const auto text = std::string(note_text_for_role(fresh_note, field->role));
    switch (field->role) {
      case FieldRole::Subjective:
        current.subjective = text;
        break;
      case FieldRole::Objective:
        current.objective = text;
        break;
      case FieldRole::Assessment:
        current.assessment = text;
        break;
      default:
        current.plan = text;
    }
  }
  return late_edits;
}

MergedNote merge_with_stored(const NoteRunContext& run, const NotePrompt& prompt,
                             const ParsedNoteAnswer& parsed, const FieldMetaMap& meta_at_start) {
  const NoteTemplate& note_template = *prompt.note_template;
  CurrentNote current = run.input.existing_note.value_or(CurrentNote{});
  MergedNote out;
  out.meta = meta_at_start;
  // Late edits are told from the marks as stored when the run read the session: a reformat
  // starts from no marks, but the clinician's earlier edits are no edits made during the run.
  const std::vector<std::string> late_edits = take_late_edits(
      run.db, run.session, note_template, stored_field_meta(run.session), current, out.meta);
  if (const auto* field = std::get_if<FieldRoute>(&prompt.route)) {
    out.note = merge_single_field(note_template, field->field_id, parsed, current);
    if (contains(late_edits, field->field_id)) {
      // The clinician rewrote the field while it was being regenerated: theirs stands.
      std::tie(out.note, out.kept) =
          merge_note_keeping_edits(note_template, out.note, current, late_edits);
    } else {
      mark_fields_rendered(out.meta, {field->field_id});
      out.kept.clear();
    }
    return out;
  }
  std::vector<std::string> candidates =
      run.job.replace_all ? std::vector<std::string>{} : edited_field_ids(meta_at_start);
  for (const auto& id : late_edits) {
    if (!contains(candidates, id)) candidates.push_back(id);
  }
  std::tie(out.note, out.kept) = merge_note_keeping_edits(note_template, parsed, current, candidates);
  mark_fields_rendered(out.meta, rendered_field_ids(note_template, out.kept));
  return out;
}

// The note's recap, made from its sections when the model wrote none.
std::string recap_of(const ParsedNoteAnswer& note, const NotePrompt& prompt) {
  std::string recap = split_run_on_bullets(note.recap);
  if (trim_whitespace(recap).empty() &&
      (!trim_whitespace(note.subjective).empty() || !trim_whitespace(note.assessment).empty() ||
       !trim_whitespace(note.plan).empty())) {
    log::warn(kNotesLog,
              "Note generated without a recap (format={}, tier={}, path={}, "
              "section_chars={}/{}/{}) — synthesizing from sections",
              prompt.template_id, tier_display(prompt.tier),
              std::holds_alternative<TwoPassRoute>(prompt.route) ? "two-pass" : "single-pass",
              note.subjective.size(), note.assessment.size(), note.plan.size());
    recap = synthesize_recap_from_sections(note.subjective, note.assessment, note.plan);
  }
  return recap;
}

// How the note was made, as its statistics record stores it.
NotePipelineMeta provenance_of(const NotePrompt& prompt, const NotePromptInput& input,
                               std::vector<NoteGenStats> calls, std::uint64_t total_wall_ms) {
  NotePipelineMeta provenance;
  provenance.pipeline = std::string(pipeline_name(prompt.route));
  provenance.tier = prompt.tier == NotesModel::Lite ? "lite" : "pro";
  provenance.route = std::string(route_name(prompt.route));
  provenance.word_count = prompt.word_count;
  provenance.token_counts = input.token_counts;
  provenance.routing = input.token_counts ? "tokens" : "words";
  provenance.calls = std::move(calls);
  provenance.total_wall_ms = total_wall_ms;
  provenance.template_id = prompt.template_id;
  provenance.template_version = prompt.note_template->schema_version;
  return provenance;
}

// Saves the note with its provenance, field meta and a cleared review stamp, all or nothing; the
// record as stored, or none when it could not be saved (the error is emitted).
std::optional<Session> save_note(NoteRunContext& run, const NotePrompt& prompt,
                                 const MergedNote& merged, const std::string& recap,
                                 const NotePipelineMeta& provenance) {
  const ParsedNoteAnswer& note = merged.note;
  auto saved = save_generated_note(
      run.db, run.session.id,
      GeneratedNote{NoteSections{note.subjective, note.objective, note.assessment, note.plan},
                    prompt.template_id, recap, provenance.pipeline,
                    dump_json(to_json(provenance)), field_meta_text(merged.meta)});
  if (!saved) {
    Json payload = Json::object();
    payload["session_id"] = run.session.id;
    payload["error"] = fmt::format("Failed to save notes: {}", saved.error());
    (void)run.app.emit("notes-error", payload);
    return std::nullopt;
  }
  record_note_milestones(run.app, run.db);
  return std::move(*saved);
}

}  // namespace

void warm_note_prompt(AppHandle& app, const std::string& session_id, std::stop_token stop) {
  // Stands for the transcript, to find where it would begin in the request.
  constexpr std::string_view kTranscriptMark = "\x1e\x1e";
  auto db = app.state().shared<AppDb>();
  if (!db) return;
  auto loaded = load_session(*db, session_id);
  if (!loaded || !*loaded) return;
  const NotesModel tier = resolve_notes_tier(app, *db).tier.value_or(NotesModel::Pro);
  const NoteRunLimits limits = served_note_limits(app, tier, stop);
  NoteGenJob job;
  job.session_id = session_id;
  const NotePromptInput input =
      load_note_prompt_input(*db, **loaded, std::string(kTranscriptMark), job, tier);
  const NotePrompt prompt = build_note_prompt(input);
  const auto* single = std::get_if<SinglePassRoute>(&prompt.route);
  if (single == nullptr) return;  // a revision or a field has no head start to give
  const std::size_t cut = single->user.find(kTranscriptMark);
  if (cut == std::string::npos || stop.stop_requested()) return;
  const std::string head = single->user.substr(0, cut);
  const std::uint64_t sent_before = chat_requests_sent();
  auto warmed = call_llama_prefill(prompt.system, head, notes_call_config(app, limits, stop));
  if (!warmed) {
    if (!stop.stop_requested()) {
      log::info(kNotesLog, "notes gen: prompt pre-warm failed (the note starts cold): {}",
                warmed.error());
    }
    return;
  }
  const auto held = static_cast<std::uint64_t>(
      warmed->timings ? warmed->timings->prompt_n + warmed->timings->cache_n : 0.0);
  log::info(kNotesLog, "notes gen: prompt pre-warmed for session {} ({} tokens held)", session_id,
            held);
  // Known held only when no other chat request went to the server meanwhile.
  auto state = llama_state(app);
  if (state && held > 0 && chat_requests_sent() == sent_before + 1) {
    (*state)->set_held_prompt(
        LlamaProcess::HeldPrompt{session_id, prompt.system, head, held, sent_before + 1});
  }
}

std::uint64_t held_prompt_tokens(AppHandle& app, const std::string& session_id,
                                 const NotePrompt& prompt) {
  auto state = llama_state(app);
  if (!state) return 0;
  const auto held = (*state)->held_prompt();
  const auto* single = std::get_if<SinglePassRoute>(&prompt.route);
  // The server reuses the longest common start of the two requests: the whole held head only
  // when the system message is the same and the user message begins with the held one.
  if (!held || single == nullptr || held->session_id != session_id ||
      held->chat != chat_requests_sent() || held->system != prompt.system ||
      !single->user.starts_with(held->user_head)) {
    return 0;
  }
  return held->tokens;
}

void run_note_generation(AppHandle& app, const NoteGenJob& job, std::stop_token stop) {
  RunReporter report(app, job.session_id, stop);
  auto db_ptr = app.state().shared<AppDb>();
  if (!db_ptr) return report.error("The database is not available.");
  AppDb& db = *db_ptr;

  auto loaded = load_runnable_session(db, job.session_id);
  if (!loaded) return report.error(loaded.error());
  const Session session = std::move(*loaded);

  // The transcript and the server.
  std::string transcript = strip_transcript_timestamps(*session.transcript);
  if (report.stopped()) return;
  auto ready = ensure_llama(app, db, stop);
  if (report.stopped()) return;
  if (!ready) return report.error(ready.error());

  // The input, and one call configuration for the run fitted to the server's context. The tier
  // is the one the queue took the job on, when it knew it.
  const NotesModel tier =
      job.tier ? *job.tier : resolve_notes_tier(app, db).tier.value_or(NotesModel::Pro);
  const NoteRunLimits limits = served_note_limits(app, tier, stop);
  if (report.stopped()) return;
  NoteRunContext run{app,   db,     job,
                     report, session, tier,
                     limits, notes_call_config(app, limits, stop),
                     load_note_prompt_input(db, session, std::move(transcript), job, tier)};
  run.input.two_pass_tokens = limits.two_pass_tokens;
  const FieldMetaMap meta_at_start = job.reformat ? FieldMetaMap{} : stored_field_meta(session);

  count_prompt_input_tokens(run.config, run.input, report);
  if (report.stopped()) return;
  NotePrompt prompt = build_run_prompt(run);

  // The wait, from this machine's measured speed (nothing is said before one is known), and
  // said again as the answer's own pace, its length or a retry change it.
  const std::optional<ServerSpeed> speed = known_server_speed(app, db);
  std::uint64_t prompt_tokens = 0;
  WaitTeller teller(speed, run.config.note_max_tokens, [&](const WaitSaying& saying) {
    report.estimate(saying, std::exchange(prompt_tokens, 0));
  });
  if (speed) {
    const std::uint64_t held = held_prompt_tokens(app, job.session_id, prompt);
    if (auto estimate = estimate_note_wait(*speed, prompt, run.input.token_counts, held)) {
      prompt_tokens = estimate->prompt_tokens;
      teller.start(*estimate);
    }
  }
  const auto started = std::chrono::steady_clock::now();
  auto answer = answer_note(run, prompt, teller);
  if (!answer) {
    if (report.stopped()) return;
    return report.error(answer.error());
  }
  remember_server_speed(app, db, blend_server_speed(speed, answer->stats));
  // From here on the run does not wait, so it finishes even when a stop arrives now.
  const auto total_wall_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());

  // An answer without a note must not replace the stored one.
  const ParsedNoteAnswer parsed = parse_note_answer(*prompt.note_template, answer->text);
  if (!parsed.answer_was_json) {
    log::warn(kNotesLog, "notes gen: answer held no JSON object after the retry ({} chars)",
              answer->text.size());
    return report.error(kAnswerNotJson);
  }

  const MergedNote merged = merge_with_stored(run, prompt, parsed, meta_at_start);
  const std::string recap = recap_of(merged.note, prompt);
  const NotePipelineMeta provenance =
      provenance_of(prompt, run.input, std::move(answer->stats), total_wall_ms);
  auto record = save_note(run, prompt, merged, recap, provenance);
  if (!record) return;
  if (!merged.kept.empty()) {
    log::warn(kNotesLog,
              "notes gen: kept {} therapist-edited field(s) on regenerate (replace_all=false)",
              merged.kept.size());
  }
  std::vector<std::string> empty_fields = answer->unwritten_fields;
  std::erase_if(empty_fields, [&](const std::string& id) { return contains(merged.kept, id); });
  report.done(*record, merged.kept, empty_fields);
}

}  // namespace tess
