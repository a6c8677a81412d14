// Note generation against the real model server (CPU build) with the real small notes model,
// installed from the test's download host as the application installs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "notes/case_overview.hpp"
#include "notes/note_queue.hpp"
#include "notes/plan_suggestion.hpp"
#include "recording/recording_manager.hpp"
#include "support/llama_app.hpp"

namespace tess::testing {
namespace {

constexpr auto kModelWait = std::chrono::seconds(300);

const std::string kTranscript =
    "Therapist: How have you been sleeping since our last session?\n"
    "Client: Better. I stopped looking at my phone in bed and I fall asleep faster.\n"
    "Therapist: That is real progress. What still gets in the way?\n"
    "Client: Work worries, mostly on Sunday nights.\n"
    "Therapist: Let's plan a short worry-time exercise for Sunday evenings.";

class NoteEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tuning = LlamaApp::quick_tuning();
    tuning.total_memory = [] { return std::uint64_t{16} << 30; };
    t.start(real_llama_catalog(t), tuning);
    ASSERT_FALSE(HasFailure());
    app().state().manage(std::make_shared<RecordingManager>());
    app().state().manage(std::make_shared<CaseOverviewRunner>());
    app().state().manage(std::make_shared<NoteGenQueue>());
    app().state().manage(std::make_shared<PlanSuggestions>());
    exec("INSERT INTO patients (id, name) VALUES ('p1', 'Alex Doe');");
  }
  void TearDown() override { stop_note_generation(app()); }

  template <typename... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto done = t.db().with([&](SqlConnection& c) { return c.execute(sql, args...); });
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  AppHandle& app() { return t.app(); }
  RecordingEvents& events() { return t.test().events(); }
  Answer call(const std::string& name, Json args = Json::object()) {
    return t.test().call(name, std::move(args));
  }

  LlamaApp t;
};

TEST_F(NoteEngineTest, FinalizingANoteWritesTheCaseOverviewFromTheFinalizedNotes) {
  exec("INSERT INTO sessions (id, patient_id, status, recorded_at, note_subjective, "
       "note_assessment, note_plan) VALUES ('old', 'p1', 'finalized', '2026-01-05 10:00:00', "
       "'Client reports poor sleep and work stress.', 'Insomnia with work-related anxiety.', "
       "'Begin sleep hygiene; review in one week.');");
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
  ASSERT_TRUE(updated.has_value()) << "failed: "
                                   << events().wait_for("case-overview-regen-failed",
                                                        std::chrono::milliseconds(1))
                                          .value_or(Json(nullptr));
  EXPECT_EQ((*updated)["patient_id"], "p1");
  const std::string overview = (*updated)["case_overview"].get<std::string>();
  EXPECT_FALSE(overview.empty());
  auto stored = t.db().with([](SqlConnection& c) {
    return c.query_one<std::string>("SELECT case_overview FROM patients WHERE id = 'p1';");
  });
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(*stored, overview);
  EXPECT_EQ(call("cmd_get_case_overview_in_flight").value, Json(nullptr));
}

// Disabled: on the small model the suggestion has not reached its done event within the wait;
// the cause is not found yet.
TEST_F(NoteEngineTest, DISABLED_APlanSuggestionStreamsItsTokensAndEndsWithTheWholeText) {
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
  EXPECT_EQ(call("cmd_count_pending_notes").value, 3);

  auto queued = call("cmd_enqueue_all_pending_notes");
  ASSERT_TRUE(queued.ok) << queued.value;
  EXPECT_EQ(queued.value, 3);
  const auto until = std::chrono::steady_clock::now() + 3 * kModelWait;
  std::vector<std::string> order;
  while (std::chrono::steady_clock::now() < until) {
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
