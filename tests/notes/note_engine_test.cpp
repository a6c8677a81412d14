// Note generation against the real model server (CPU build) with the real small notes model,
// installed from the test's download host as the application installs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "note_import/note_import.hpp"
#include "notes/case_overview.hpp"
#include "notes/note_queue.hpp"
#include "notes/note_run.hpp"
#include "notes/note_run_fixture.hpp"
#include "notes/plan_suggestion.hpp"
#include "recording/recording_manager.hpp"
#include "support/audio_fixtures.hpp"
#include "support/llama_app.hpp"
#include "util/trim.hpp"

namespace tess::testing {
namespace {

// Runs note generation, plan suggestions, case overviews and the note queue against a live model
// server, and judges them by the events they emit and the rows they leave in the database. The
// fixture starts one app per test, registers the shared objects and inserts patient p1; a test
// then adds sessions and either calls the note run directly, which has finished when it returns,
// or issues a command and waits for its event. The event list grows for the whole test, so checks
// after a second run compare counts or take the last entry. As the model's wording can't be
// predicted, the assertions look at structure: filled sections, stage names, token bounds and the
// recorded source of each field.
constexpr auto kModelWait = std::chrono::seconds(300);

// A short session for the tests where length decides nothing: finalizing, the plan suggestion and
// the queue. The tests that depend on token counts use kTwoMinuteTranscript instead.
const std::string kTranscript =
    "Therapist: How have you been sleeping since our last session?\n"
    "Client: Better. I stopped looking at my phone in bed and I fall asleep faster.\n"
    "Therapist: That is real progress. What still gets in the way?\n"
    "Client: Work worries, mostly on Sunday nights.\n"
    "Therapist: Let's plan a short worry-time exercise for Sunday evenings.";

// GoogleTest builds a new fixture object for each test, so each has its own app and event list,
// and ids such as 's1' can be used again from test to test.
class NoteEngineTest : public ::testing::Test {
 protected:
  // The environment is set before the app starts, so the values are in place for anything that
  // reads them at start-up or later.
  void SetUp() override {
    // Greedy decoding: the small model's answer is then the same on every run, so a test that
    // passes once does not fail on another draw.
    ::setenv("TESSARINE_LLM_TEMPERATURE", "0", 1);
    ::setenv("TESSARINE_LLM_SEED", "7", 1);
    auto tuning = LlamaApp::quick_tuning();
    // Reports 16 GiB whatever the host has, so that nothing derived from memory size differs
    // between machines. The shift is done on a 64-bit value because 16 << 30 does not fit in a
    // 32-bit int.
    tuning.total_memory = [] { return std::uint64_t{16} << 30; };
    t.start(real_llama_catalog(t), tuning);
    // A fatal assertion inside a helper leaves only that helper. This check turns a failure during
    // start-up into the end of SetUp, and GoogleTest then skips the test body.
    ASSERT_FALSE(HasFailure());
    // The state holds these objects by type, and the runs and commands below work with them.
    // NoteRunSettings is not registered here: a test that wants bounded calls does that through
    // use_limits.
    app().state().manage(std::make_shared<RecordingManager>());
    app().state().manage(std::make_shared<CaseOverviewRunner>());
    app().state().manage(std::make_shared<NoteGenQueue>());
    app().state().manage(std::make_shared<PlanSuggestions>());
    // Every session the tests insert belongs to this patient, so the row has to come first.
    exec("INSERT INTO patients (id, name) VALUES ('p1', 'Alex Doe');");
  }
  void TearDown() override {
    // Generation is stopped while the app still exists and before the variables are cleared, so
    // that work still going does not see its settings change.
    stop_note_generation(app());
    ::unsetenv("TESSARINE_LLM_TEMPERATURE");
    ::unsetenv("TESSARINE_LLM_SEED");
  }

  template <typename... Args>
  void exec(std::string_view sql, const Args&... args) {
    // The arguments bind to ?1, ?2 and so on, in order. The assertion below returns from exec
    // alone: a failed statement marks the test as failed, but the caller carries on with its next
    // line.
    auto done = t.db().with([&](SqlConnection& c) { return c.execute(sql, args...); });
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  Answer call_notes_save(const Session& s, const std::string& subjective) {
    // Sends the whole note back as it was loaded, with absent sections as empty strings, and names
    // only the subjective section as changed. The regeneration test relies on this: that field
    // alone should then count as edited.
    return call("cmd_save_notes", {{"sessionId", s.id},
                                   {"subjective", subjective},
                                   {"objective", s.note_objective.value_or("")},
                                   {"assessment", s.note_assessment.value_or("")},
                                   {"plan", s.note_plan.value_or("")},
                                   {"noteFormat", s.note_format},
                                   {"recap", s.session_summary.value_or("")},
                                   {"changedFields", Json{"subjective"}}});
  }
  AppHandle& app() { return t.app(); }
  RecordingEvents& events() { return t.test().events(); }

  // The product's limits, but a note call bounded so that a small model that repeats itself
  // ends the test soon instead of after thousands of tokens.
  void use_limits(NoteRunLimits limits = {}) {
    // These three bounds replace whatever the caller passed; other fields, such as
    // two_pass_tokens, are kept. A test that needs different answer bounds must therefore change
    // the registered settings after this call.
    limits.note_tokens = 1500;
    limits.extract_tokens = 300;
    limits.plan_suggestion_tokens = 200;
    app().state().manage(std::make_shared<NoteRunSettings>(NoteRunSettings{limits}));
  }
  void add_session(const std::string& id, const std::string& recorded_at = "2026-01-12 10:00:00") {
    // The row starts as 'transcribed' with no note and no format of its own. Its transcript is
    // long enough for the checks that expect more than 200 tokens.
    exec("INSERT INTO sessions (id, patient_id, status, recorded_at, transcript) VALUES (?1, "
         "'p1', 'transcribed', ?2, ?3);",
         id, recorded_at, kTwoMinuteTranscript);
  }
  // One run to its end; the notes-done payload, or a failure naming the run's error.
  Json run(const NoteGenJob& job) {
    // Earlier runs in the same test have left their events in the list, so success means exactly
    // one more notes-done than before, not merely that one exists.
    const std::size_t before = payloads("notes-done").size();
    run_note_generation(app(), job, {});
    const auto done = payloads("notes-done");
    if (done.size() != before + 1) {
      const auto errors = payloads("notes-error");
      ADD_FAILURE() << "no notes-done: " << (errors.empty() ? Json(nullptr) : errors.back());
      // The failure above is not fatal, so callers must check for null or HasFailure before they
      // read the payload.
      return Json(nullptr);
    }
    return done.back();
  }
  std::vector<Json> payloads(const std::string& name) {
    std::vector<Json> out;
    // Goes through everything emitted since the test began, in order, and copies the payloads out,
    // so a result does not grow when later events arrive.
    for (const auto& e : events().events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  Session session(const std::string& id) {
    auto s = load_session(t.db(), id);
    EXPECT_TRUE(s && *s);
    // Two things can be missing: the load can fail, or it can succeed and find no row. Either is
    // reported, and an empty Session keeps the caller from dereferencing nothing.
    return s && *s ? **s : Session{};
  }
  // What the model wrote, for the failure messages.
  std::string streamed() {
    std::string out;
    for (const auto& p : payloads("notes-token")) out += p["token"].get<std::string>();
    return out;
  }
  static std::vector<std::string> stages(const Session& s) {
    std::vector<std::string> out;
    // A session without stats yields an empty list instead of a parse error. The names keep the
    // order of the recorded calls, for example extract:1/2, extract:2/2, synthesis.
    const Json stats = Json::parse(s.note_gen_stats.value_or("{}"));
    for (const auto& call : stats.value("calls", Json::array())) out.push_back(call["stage"]);
    return out;
  }
  Answer call(const std::string& name, Json args = Json::object()) {
    return t.test().call(name, std::move(args));
  }

  LlamaApp t;
};

// Three runs on one session, each building on the state the last one left: a first note, a
// regeneration after an edit, then a run for a single field. The order matters, since the later
// checks compare with what the earlier steps stored.
TEST_F(NoteEngineTest, ASoapRunFillsTheNoteARegenerationKeepsAnEditAFieldRunTouchesOneField) {
  use_limits();
  add_session("s1");
  const Json first = run(NoteRunFixture::job("s1"));
  ASSERT_FALSE(HasFailure());
  EXPECT_GT(payloads("notes-token").size(), 3u);
  EXPECT_EQ(first["session"]["status"], "notes-ready");
  // Nothing has been edited yet, so there is no section for the run to hold back.
  EXPECT_EQ(first["kept"], Json::array());
  Session s = session("s1");
  EXPECT_EQ(s.note_format, "soap");
  for (const auto* section : {&s.note_subjective, &s.note_objective, &s.note_assessment,
                              &s.note_plan}) {
    ASSERT_TRUE(section->has_value());
    EXPECT_FALSE(trim_whitespace(**section).empty()) << streamed();
  }
  EXPECT_EQ(s.note_pipeline, "legacy-single");
  const Json stats = Json::parse(s.note_gen_stats.value_or("null"));
  EXPECT_EQ(stats["route"], "single-pass");
  EXPECT_EQ(stats["routing"], "tokens");  // the real /tokenize answered
  EXPECT_GT(stats["token_counts"]["transcript"].get<int>(), 200);
  ASSERT_FALSE(stats["calls"].empty());
  const Json& call = stats["calls"][0];
  EXPECT_EQ(call["stage"], "single");
  // The bound set by use_limits, which shows that the registered settings reach the model call.
  EXPECT_EQ(call["max_tokens"], 1500);
  // The server's own timings, not ours.
  EXPECT_GT(call["prompt_n"].get<int>(), 200);
  EXPECT_GT(call["predicted_n"].get<int>(), 10);
  EXPECT_GT(call["predicted_ms"].get<int>(), 0);
  // Each field records where its text came from: "render" after a run wrote it, "edited" after the
  // clinician saved a change. The regeneration below goes by this to keep the edit.
  const Json meta = Json::parse(s.note_field_meta.value_or("null"));
  for (const char* field : {"subjective", "objective", "assessment", "plan"}) {
    EXPECT_EQ(meta[field]["source"], "render") << field;
  }

  // The clinician rewrites the subjective section; regenerating the note keeps it.
  auto saved = call_notes_save(s, "In the client's words: a rough week of deadlines.");
  ASSERT_TRUE(saved.ok) << saved.value;
  const Json second = run(NoteRunFixture::job("s1"));
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(second["kept"], Json{"subjective"});
  s = session("s1");
  EXPECT_EQ(s.note_subjective, "In the client's words: a rough week of deadlines.");
  EXPECT_EQ(Json::parse(*s.note_field_meta)["subjective"]["source"], "edited");

  // A field run rewrites the plan and nothing else.
  const Session before = s;
  NoteGenJob field = NoteRunFixture::job("s1");
  // Naming a field is what turns the same job into a field run.
  field.field_id = "plan";
  ASSERT_FALSE(run(field).is_null());
  s = session("s1");
  EXPECT_EQ(s.note_subjective, before.note_subjective);
  EXPECT_EQ(s.note_objective, before.note_objective);
  EXPECT_EQ(s.note_assessment, before.note_assessment);
  ASSERT_TRUE(s.note_plan.has_value());
  EXPECT_FALSE(trim_whitespace(*s.note_plan).empty());
  EXPECT_EQ(s.note_pipeline, "legacy-field");
  // The stats describe the latest run only; the calls of the two full runs are gone from them.
  EXPECT_EQ(stages(s), std::vector<std::string>{"field"});
  const Json field_meta = Json::parse(*s.note_field_meta);
  EXPECT_EQ(field_meta["subjective"]["source"], "edited");
  EXPECT_EQ(field_meta["plan"]["source"], "render");
  // Equality is allowed because the two runs may get the same time value.
  EXPECT_GE(field_meta["plan"]["at"].get<std::int64_t>(),
            Json::parse(*before.note_field_meta)["plan"]["at"].get<std::int64_t>());
}

TEST_F(NoteEngineTest, ATwoPassRunReportsEachChunkAndStoresItsExtractionsOnce) {
  NoteRunLimits limits;
  limits.two_pass_tokens = 150;  // the two-minute transcript is over 200 tokens
  use_limits(limits);
  add_session("s1");
  ASSERT_FALSE(run(NoteRunFixture::job("s1")).is_null());
  const auto progress = payloads("notes-extraction-progress");
  ASSERT_GE(progress.size(), 2u);
  // The number of events is taken as the number of chunks, and each event must agree: with two
  // chunks they read 1 of 2, then 2 of 2. A missing or repeated report breaks the match.
  const auto total = progress.size();
  for (std::size_t i = 0; i < total; ++i) {
    EXPECT_EQ(progress[i]["session_id"], "s1");
    EXPECT_EQ(progress[i]["chunk"], i + 1);
    EXPECT_EQ(progress[i]["total"], total);
  }
  Session s = session("s1");
  EXPECT_EQ(s.note_pipeline, "legacy-two-pass");
  std::vector<std::string> expected;
  for (std::size_t i = 1; i <= total; ++i) {
    expected.push_back(fmt::format("extract:{}/{}", i, total));
  }
  expected.push_back("synthesis");
  EXPECT_EQ(stages(s), expected);
  const Json calls = Json::parse(s.note_gen_stats.value_or("{}"))["calls"];
  EXPECT_EQ(calls.front()["max_tokens"], 300);  // the extraction's own bound
  EXPECT_EQ(calls.back()["max_tokens"], 1500);
  ASSERT_TRUE(s.note_extractions.has_value());
  const std::string facts = *s.note_extractions;
  EXPECT_TRUE(facts.starts_with("[Chunk 1]\n")) << facts;
  EXPECT_NE(facts.find(fmt::format("[Chunk {}]", total)), std::string::npos);

  // A regeneration synthesises from the stored facts: no extraction runs again.
  ASSERT_FALSE(run(NoteRunFixture::job("s1")).is_null());
  // The list still holds the first run's reports, so an unchanged count means that the second run
  // added none.
  EXPECT_EQ(payloads("notes-extraction-progress").size(), total);
  s = session("s1");
  EXPECT_EQ(stages(s), std::vector<std::string>{"synthesis"});
  EXPECT_EQ(s.note_extractions, facts);
}

TEST_F(NoteEngineTest, ASessionLongerThanTheServedContextGetsItsNoteInTwoPasses) {
  // A session that one pass would hold in the model's own context, but not in a context
  // shortened to 3,072 tokens: the served context, not the tier's, decides the route. (The
  // run at a real 50-minute length belongs to the benchmarks.)
  use_limits();
  // Changed in place after use_limits, which would have overwritten the first two values. The
  // reference points into the registered settings, so the run below sees the new numbers.
  NoteRunLimits& limits = app().state().get<NoteRunSettings>()->limits;
  limits.note_tokens = 600;
  limits.extract_tokens = 120;
  limits.context_tokens = 3072;
  ASSERT_TRUE(set_config_value(t.db(), "notes_model_override", "lite").has_value());
  std::string shorter;
  for (int i = 0; i < 7; ++i) shorter += kTwoMinuteTranscript;
  exec("INSERT INTO sessions (id, patient_id, status, recorded_at, transcript) VALUES ('short', "
       "'p1', 'transcribed', '2026-01-13 10:00:00', ?1);",
       shorter);
  // Called directly and not through run(), which would record a failure when no notes-done
  // arrives; here a refusal is an accepted outcome.
  run_note_generation(app(), NoteRunFixture::job("short"), {});
  // The chunks' facts are extracted first whatever the synthesis then answers.
  EXPECT_GE(payloads("notes-extraction-progress").size(), 2u);
  if (payloads("notes-done").empty()) {
    // The served model is small: over its own extractions its synthesis may answer only the
    // answer's skeleton ("..." in every field), which is refused, never stored as a note.
    const auto errors = payloads("notes-error");
    ASSERT_FALSE(errors.empty()) << "neither notes-done nor notes-error";
    EXPECT_EQ(errors.back()["error"],
              "The notes model returned an empty note. Try again, or choose a larger notes model "
              "in Settings.");
    // A refused answer must leave the session as it was, still 'transcribed' and without a note,
    // so that it can be run again.
    const Session refused = session("short");
    EXPECT_EQ(refused.status, "transcribed");
    EXPECT_FALSE(refused.note_subjective.has_value());
    return;
  }
  const Session s = session("short");
  const Json stats = Json::parse(s.note_gen_stats.value_or("{}"));
  EXPECT_EQ(stats["route"], "two-pass");
  // The limit works out at 7,080 tokens. Transcript and scaffold together stay below it, yet the
  // route was two-pass, so the shortened context of 3,072 must have decided.
  EXPECT_LT(stats["token_counts"]["transcript"].get<int>() +
                stats["token_counts"]["scaffold"].get<int>(),
            8192 - 600 - 512)
      << "one pass would have fitted the model's own context";
  const auto names = stages(s);
  ASSERT_GE(names.size(), 3u);
  // A synthesis whose answer left a field unusable is asked once more, so count the extractions
  // rather than assume one synthesis.
  const auto extracts = std::count_if(names.begin(), names.end(),
                                      [](const std::string& n) { return n.starts_with("extract:"); });
  EXPECT_GE(extracts, 2);
  // The total in the first stage's name must equal the extractions counted. With two chunks and a
  // repeated synthesis the stages are extract:1/2, extract:2/2, synthesis, synthesis, which
  // passes.
  EXPECT_EQ(names.front(), fmt::format("extract:1/{}", extracts));
  EXPECT_EQ(names.back(), "synthesis");
}

TEST_F(NoteEngineTest, ALiteGirpRunWithGoalsRecordsTheGoalSelection) {
  use_limits();
  ASSERT_TRUE(set_config_value(t.db(), "notes_model_override", "lite").has_value());
  // The format is set on the patient before the session is added. The session row names none, so
  // the "girp" expected below can only have come from here.
  exec("UPDATE patients SET note_format = 'girp', treatment_goals = ?1 WHERE id = 'p1';",
       std::string("1. Sleep seven hours a night\n2. Manage worry about work deadlines"));
  add_session("s1");
  ASSERT_FALSE(run(NoteRunFixture::job("s1")).is_null());
  const Session s = session("s1");
  EXPECT_EQ(s.note_format, "girp");
  const Json stats = Json::parse(s.note_gen_stats.value_or("null"));
  EXPECT_EQ(stats["tier"], "lite");
  const auto names = stages(s);
  ASSERT_FALSE(names.empty());
  // The goal selection is a model call of its own, made after the note's calls and recorded last.
  EXPECT_EQ(names.back(), "goal-select");
  // The model's yes/no report is not part of the stored note.
  for (const auto* section : {&s.note_subjective, &s.note_objective, &s.note_assessment,
                              &s.note_plan}) {
    EXPECT_EQ(section->value_or("").find("goals_worked_on"), std::string::npos);
  }
}

TEST_F(NoteEngineTest, AnImportedNoteIsWrittenIntoTheCaseOverview) {
  const auto path = t.test().home() / "earlier.txt";
  write_bytes(path,
              "Subjective: Client reports panic attacks on the train to work.\n"
              "Assessment: Panic disorder, moderate.\n"
              "Plan: Interoceptive exposure; breathing practice daily.\n");
  // The path is granted for the Open dialog before the command names it, so the grant has to stay
  // ahead of the import.
  t.test().grant(DialogKind::Open, path);
  auto imported = call("cmd_import_ehr_note", {{"patientId", "p1"},
                                               {"filePath", path.string()},
                                               {"recordedDate", "2025-11-03"}});
  ASSERT_TRUE(imported.ok) << imported.value;
  // The import answers before the overview is written; the result arrives later as an event, with
  // up to five minutes allowed for the model.
  const auto updated = events().wait_for("case-overview-updated", kModelWait);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ((*updated)["patient_id"], "p1");
  EXPECT_FALSE(trim_whitespace((*updated)["case_overview"].get<std::string>()).empty());
}

TEST_F(NoteEngineTest, FinalizingANoteWritesTheCaseOverviewFromTheFinalizedNotes) {
  exec("INSERT INTO sessions (id, patient_id, status, recorded_at, note_subjective, "
       "note_assessment, note_plan) VALUES ('old', 'p1', 'finalized', '2026-01-05 10:00:00', "
       "'Client reports poor sleep and work stress.', 'Insomnia with work-related anxiety.', "
       "'Begin sleep hygiene; review in one week.');");
  // This session still has its transcript when it is finalized, so the null transcript checked
  // below shows that finalizing removed it.
  exec("INSERT INTO sessions (id, patient_id, status, recorded_at, transcript, note_subjective, "
       "note_assessment, note_plan) VALUES ('new', 'p1', 'notes-ready', '2026-01-12 10:00:00', "
       "?1, 'Client sleeps better after limiting phone use.', 'Improving sleep; worry persists "
       "on Sundays.', 'Add a worry-time exercise.');",
       kTranscript);
  auto finalized = call("cmd_finalize_notes", {{"sessionId", "new"}});
  ASSERT_TRUE(finalized.ok) << finalized.value;
  EXPECT_EQ(finalized.value["status"], "finalized");
  EXPECT_TRUE(finalized.value["transcript"].is_null());  // the default retention

  const auto updated = events().wait_for("case-overview-updated", kModelWait);
  // The streamed part is evaluated only when the assertion fails, so the one-millisecond wait
  // costs a passing run nothing. It fetches the failure event's payload for the message, or null
  // if there is none.
  ASSERT_TRUE(updated.has_value()) << "failed: "
                                   << events().wait_for("case-overview-regen-failed",
                                                        std::chrono::milliseconds(1))
                                          .value_or(Json(nullptr));
  EXPECT_EQ((*updated)["patient_id"], "p1");
  const std::string overview = (*updated)["case_overview"].get<std::string>();
  EXPECT_FALSE(overview.empty());
  // The event and the patient's row must carry the same text, so a listener that shows the event's
  // text matches what a later load returns.
  auto stored = t.db().with([](SqlConnection& c) {
    return c.query_one<std::string>("SELECT case_overview FROM patients WHERE id = 'p1';");
  });
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(*stored, overview);
  EXPECT_EQ(call("cmd_get_case_overview_in_flight").value, Json(nullptr));
}

TEST_F(NoteEngineTest, APlanSuggestionStreamsItsTokensAndEndsWithTheWholeText) {
  use_limits();
  exec("INSERT INTO sessions (id, patient_id, status, recorded_at, transcript) VALUES ('s1', "
       "'p1', 'transcribed', '2026-01-12 10:00:00', ?1);",
       kTranscript);
  EXPECT_EQ(call("cmd_suggest_treatment_plan", {{"sessionId", "missing"}}).value,
            "Session not found");
  auto started = call("cmd_suggest_treatment_plan", {{"sessionId", "s1"}});
  ASSERT_TRUE(started.ok) << started.value;
  const auto done = events().wait_for("plan-suggestion-done", kModelWait);
  ASSERT_TRUE(done.has_value()) << events().wait_for("plan-suggestion-error",
                                                      std::chrono::milliseconds(1))
                                       .value_or(Json(nullptr));
  // Read after the done event, when the tokens have been emitted. Joined in order they must equal
  // the final text exactly, so a lost, repeated or reordered piece fails the test.
  std::string streamed;
  std::size_t tokens = 0;
  for (const auto& e : events().events()) {
    if (e.name != "plan-suggestion-token") continue;
    EXPECT_EQ(e.payload["session_id"], "s1");
    streamed += e.payload["token"].get<std::string>();
    ++tokens;
  }
  EXPECT_GT(tokens, 3u);
  EXPECT_EQ((*done)["text"], streamed);
  EXPECT_FALSE(streamed.empty());
}

TEST_F(NoteEngineTest, TheQueueRunsTheRealNoteRunOneSessionAtATime) {
  ASSERT_TRUE(set_config_value(t.db(), "notes_model_override", "lite").has_value());
  start_note_queue_worker(app(), run_note_generation);
  for (int i = 0; i < 4; ++i) {
    // The dates run from 10 to 13 January in step with the ids, so s0 is the oldest recording. The
    // order expected at the end of the test rests on this.
    exec("INSERT INTO sessions (id, patient_id, status, recorded_at, transcript) VALUES (?1, "
         "'p1', 'transcribed', ?2, ?3);",
         "s" + std::to_string(i), fmt::format("2026-01-1{} 10:00:00", i), kTranscript);
  }
  // One note asked for on its own, then every session still pending.
  ASSERT_TRUE(call("cmd_generate_notes", {{"sessionId", "s0"}}).ok);
  const auto first = events().wait_for("notes-done", kModelWait);
  ASSERT_TRUE(first.has_value()) << events().wait_for("notes-error", std::chrono::milliseconds(1))
                                        .value_or(Json(nullptr));
  EXPECT_EQ((*first)["session"]["id"], "s0");
  EXPECT_EQ((*first)["session"]["status"], "notes-ready");
  // The finished job counts as running until the worker has put it down, a moment after its
  // event; then the three other sessions are pending.
  Json pending;
  // Polls for about five seconds at most. The value starts as null, so the first pass asks at once
  // without sleeping.
  for (int i = 0; i < 100 && pending != Json(3); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pending = call("cmd_count_pending_notes").value;
  }
  EXPECT_EQ(pending, 3);

  auto queued = call("cmd_enqueue_all_pending_notes");
  ASSERT_TRUE(queued.ok) << queued.value;
  EXPECT_EQ(queued.value, 3);
  // One model wait for each of the three queued notes, fifteen minutes in all.
  const auto until = std::chrono::steady_clock::now() + 3 * kModelWait;
  std::vector<std::string> order;
  while (std::chrono::steady_clock::now() < until) {
    // The order is rebuilt from the full event list on each pass, so nothing is counted twice. It
    // includes s0's earlier pair: four sessions with a start and an end each make the eight
    // entries awaited. An error counts as an end, so a failed note stops the loop without using up
    // the deadline.
    order.clear();
    for (const auto& e : events().events()) {
      if (e.name == "notes-started") order.push_back("started " + e.payload["session_id"].get<std::string>());
      if (e.name == "notes-done") order.push_back("done " + e.payload["session"]["id"].get<std::string>());
      if (e.name == "notes-error") order.push_back("error " + e.payload["session_id"].get<std::string>());
    }
    if (order.size() >= 8) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Oldest recording first, each note finished before the next one starts.
  EXPECT_THAT(order, ::testing::ElementsAre("started s0", "done s0", "started s1", "done s1",
                                            "started s2", "done s2", "started s3", "done s3"));
  EXPECT_EQ(call("cmd_count_pending_notes").value, 0);
}

}  // namespace
}  // namespace tess::testing
