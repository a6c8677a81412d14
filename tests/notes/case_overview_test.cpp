/*
 * Checks the case overview from its text up to its runs inside the app. The plain functions come
 * first: they label and date one note, join notes into the user message and strip a preamble from
 * an answer. The fixture tests then write sessions into the records database, start regenerations
 * on the app's shared runner, and read back the patient in flight and the ordered case-overview
 * events. No model reply is scripted here, so these tests cover how a run starts, is replaced, is
 * cancelled or fails, not what it stores.
 */
#include "notes/case_overview.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/audio_backend.hpp"
#include "support/fake_audio.hpp"
#include "support/http_peer.hpp"
#include "support/services_app.hpp"
#include "notes/note_queue_fixture.hpp"

namespace tess::testing {
namespace {

using ::testing::ElementsAre;

TEST(CaseOverviewText, EachNoteIsDatedAndLabelledByItsTemplate) {
  EXPECT_EQ(format_note_for_overview({"Reports better sleep.", "Improving.", "Continue CBT-I.",
                                      "dap", "2026-03-05 14:00:00"}),
            "Session 2026-03-05:\nData: Reports better sleep.\nAssessment: Improving.\nPlan: "
            "Continue CBT-I.");
  // Birp's intervention section (role objective) is left out; a missing text leaves the label.
  EXPECT_EQ(format_note_for_overview({"Calm.", std::nullopt, "Next week.", "birp", "2026-03-05"}),
            "Session 2026-03-05:\nBehavior: Calm.\nResponse: \nPlan: Next week.");
  // An unknown format falls back to the SOAP labels. "yesterday" has only nine bytes, so it is
  // used whole, without any check that it is a date.
  EXPECT_EQ(format_note_for_overview({"S", "A", "P", "unknown", "yesterday"}),
            "Session yesterday:\nSubjective: S\nAssessment: A\nPlan: P");
  // The date is cut only where a character begins.
  EXPECT_EQ(format_note_for_overview({"", "", "", "soap", "2026-03-0\u00e9"}).substr(0, 20),
            "Session 2026-03-0\u00e9:");
}

// The notes are passed in oldest first already, so this shows that their order is kept, not that
// they are sorted. The separator stands only between notes, and empty texts still leave their
// labels.
TEST(CaseOverviewText, TheUserMessageJoinsTheNotesOldestFirst) {
  const std::string message = case_overview_user_message(
      {{"one", "", "", "soap", "2026-01-01 10:00:00"}, {"two", "", "", "soap", "2026-02-01"}});
  EXPECT_EQ(message,
            "The following are clinical notes from multiple therapy sessions for one patient, in "
            "chronological order.\n\nWrite a 3-5 sentence case overview summarizing the patient's "
            "presenting concerns, diagnosis (if documented), treatment approach, and trajectory to "
            "date. Be concise and clinical. Do not use the patient's name.\n\nSESSION NOTES:\n"
            "Session 2026-01-01:\nSubjective: one\nAssessment: \nPlan: \n\n---\n\n"
            "Session 2026-02-01:\nSubjective: two\nAssessment: \nPlan: ");
}

// The preamble matches in any letter case, with or without its colon, and the whitespace after it
// goes too. Text without a preamble is only capitalised. The last two rows leave nothing to
// capitalise and must give an empty string.
TEST(CaseOverviewText, PreambleIsRemovedAndTheFirstLetterUpperCased) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Here is a case overview: the client presents with insomnia.",
       "The client presents with insomnia."},
      {"CASE OVERVIEW:\n client is improving.", "Client is improving."},
      {"here is a 3-5 sentence case overview:\n\nshe reports", "She reports"},
      {"Here is a case overview\nclient", "Client"},
      {"the client presents.", "The client presents."},
      {"\u00dfe", "SSe"},  // the full mapping may give more than one character
      {"case overview:", ""},
      {"", ""},
  };
  for (const auto& [answer, expected] : cases) {
    EXPECT_EQ(strip_overview_preamble(answer), expected) << answer;
  }
}

class CaseOverviewTest : public NoteQueueTest {
 protected:
  // The text is made from the id, as in "note f12", so a loaded note tells which session it came
  // from.
  void finalized_note(const std::string& id, const std::string& recorded_at,
                      const std::string& patient = "p1") {
    add_session(id, "finalized", std::nullopt, recorded_at, patient);
    exec("UPDATE sessions SET note_subjective = ?1 WHERE id = ?2;", "note " + id, id);
  }
  // Reduces each event to its name and patient, in order of arrival, so a test can compare the
  // whole sequence. Other events are skipped before their payload is read, as they need not carry
  // a patient_id.
  std::vector<std::string> overview_events() {
    std::vector<std::string> out;
    for (const auto& e : events().events()) {
      if (!e.name.starts_with("case-overview")) continue;
      out.push_back(e.name + " " + e.payload["patient_id"].get<std::string>());
    }
    return out;
  }
  // The runner the app itself holds: commands sent through call(), such as a recording start, must
  // act on the same regeneration as the direct calls here.
  CaseOverviewRunner& runner() { return *app().state().get<CaseOverviewRunner>(); }
  std::optional<Json> wait_closing_event(const std::string& name) {
    return events().wait_for(name, std::chrono::seconds(30));
  }
};

TEST_F(CaseOverviewTest, TheTenMostRecentFinalizedNotesAreReadOldestFirst) {
  exec("INSERT INTO patients (id, name) VALUES ('p2', 'Other');");
  // Twelve notes, f10 to f21. The limit of ten drops f10 and f11, so f12 comes first and f21 last.
  for (int day = 10; day <= 21; ++day) {
    finalized_note("f" + std::to_string(day), fmt::format("2026-01-{} 09:00:00", day));
  }
  // This session and the next are newer than all twelve. If the status or the patient were not
  // filtered, they would show up at the back and push older notes out at the front.
  add_session("open", "notes-ready", std::nullopt, "2026-02-01 09:00:00");
  finalized_note("other", "2026-02-02 09:00:00", "p2");
  auto rows = records_.db().with(
      [](SqlConnection& c) { return load_notes_for_case_overview(c, "p1"); });
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 10u);
  EXPECT_EQ(rows->front().note_subjective, "note f12");
  EXPECT_EQ(rows->back().note_subjective, "note f21");
}

TEST_F(CaseOverviewTest, AStartCancelsTheRegenerationInFlightWhateverItsPatient) {
  exec("INSERT INTO patients (id, name) VALUES ('p2', 'Other');");
  finalized_note("f1", "2026-01-01 09:00:00");
  start_case_overview(runner(), app(), "p1", CaseOverviewKind::Manual);
  EXPECT_EQ(case_overview_in_flight(runner()), "p1");
  // p2 has no notes, yet its run gets as far as the engine and fails there.
  start_case_overview(runner(), app(), "p2", CaseOverviewKind::Manual);
  EXPECT_EQ(case_overview_in_flight(runner()), "p2");
  const auto failed = wait_closing_event("case-overview-regen-failed");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ((*failed)["patient_id"], "p2");
  EXPECT_TRUE((*failed)["reason"].get<std::string>().starts_with("Couldn't start the AI engine: "))
      << *failed;
  EXPECT_EQ(call("cmd_get_case_overview_in_flight").value, Json(nullptr));
  // A cancel after the end announces nothing.
  cancel_case_overview(runner(), app());
  settle();
  // The list is exact, so it also proves that the replaced run for p1 did not report a failure of
  // its own after its cancel.
  EXPECT_THAT(overview_events(),
              ElementsAre("case-overview-regen-started p1", "case-overview-regen-cancelled p1",
                          "case-overview-regen-started p2", "case-overview-regen-failed p2"));
  EXPECT_EQ(records_.value<std::string>("SELECT case_overview FROM patients WHERE id = 'p1';"),
            std::nullopt);
}

TEST_F(CaseOverviewTest, AnImportWhoseEngineCannotStartEndsSilently) {
  CapturedLog log;
  start_case_overview_after_import(runner(), app(), "p1");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // This kind of run sends no closing event when it fails, so its end can only be seen by polling.
  // The check after the loop tells a finished run from an expired deadline.
  while (case_overview_in_flight(runner()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(case_overview_in_flight(runner()), std::nullopt);
  EXPECT_THAT(overview_events(), ElementsAre("case-overview-regen-started p1"));
  EXPECT_NE(log.text().find("Case overview regen after note import: llama not ready: "),
            std::string::npos);
}

TEST_F(CaseOverviewTest, StartingARecordingCancelsTheRegenerationThatWaitsForTheEngine) {
  // The engine's download hangs, so the regeneration is still waiting when the recording starts.
  HttpPeer host("GET", ".*", 404, std::chrono::milliseconds(1500));
  // Sends the engine's download to the local peer, which holds its answer back for 1500 ms.
  ASSERT_TRUE(set_config_value(records_.db(), kDownloadBaseKey, host.base_url()).has_value());
  auto audio = std::make_shared<FakeAudioBackend>();
  audio->add_device("mic", "Desk Microphone", 48000, 1);
  audio->set_default("mic");
  app().state().manage(std::make_shared<platform::AudioBackendState>(audio));
  const auto start = [&](const std::string& setting) {
    return call("cmd_start_recording", {{"patientId", "p1"},
                                        {"sessionType", "individual"},
                                        {"numSpeakers", 2},
                                        {"sessionSetting", setting}});
  };

  finalized_note("f1", "2026-01-01 09:00:00");
  start_case_overview(runner(), app(), "p1", CaseOverviewKind::AfterFinalize);
  // Without this wait the recording could start before the regeneration has reached the download.
  ASSERT_TRUE(host.wait_for(1));
  // A start refused by its checks leaves the regeneration running.
  EXPECT_EQ(start("In-person").value, "Invalid session setting: In-person");
  EXPECT_EQ(case_overview_in_flight(runner()), "p1");
  auto started = start("in-person");
  ASSERT_TRUE(started.ok) << started.value;
  // Checked without waiting: the cancel is complete by the time the command answers.
  EXPECT_EQ(case_overview_in_flight(runner()), std::nullopt);
  // The cancelled regeneration stays silent when its wait for the engine ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // The 2500 ms pause outlasts the peer's 1500 ms, so a late failure event would be in this list.
  EXPECT_THAT(overview_events(), ElementsAre("case-overview-regen-started p1",
                                             "case-overview-regen-cancelled p1"));

  // A second start while the recording runs is refused, and a regeneration begun meanwhile goes
  // on.
  start_case_overview(runner(), app(), "p1", CaseOverviewKind::Manual);
  EXPECT_EQ(start("in-person").value,
            "A recording is already active. Stop it before starting a new one.");
  EXPECT_EQ(case_overview_in_flight(runner()), "p1");
  // There is no second cancelled event: the refusal for an active recording comes before anything
  // is cancelled.
  EXPECT_THAT(overview_events(),
              ElementsAre("case-overview-regen-started p1", "case-overview-regen-cancelled p1",
                          "case-overview-regen-started p1"));
  stop_recording();
}

}  // namespace
}  // namespace tess::testing
