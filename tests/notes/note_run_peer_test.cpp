// The note run against the scripted model server: the answers the small real model will not
// give on demand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "lib/log.hpp"
#include "notes/note_run_fixture.hpp"
#include "peers/scripted_llama.hpp"
#include "sessions/sessions.hpp"
#include "util/rtf.hpp"
#include "util/utf8.hpp"
#include "support/test_app.hpp"

namespace tess::testing {
namespace {

// The recap puts two points on one line, divided by a dash; the stored summary is expected to have
// each on its own line.
const std::string kSoapAnswer =
    R"({"subjective":"Reported poor sleep and work stress.","objective":"Tired, engaged.",)"
    R"("assessment":"Anxiety about work persists.","plan":"Thought record; no email after ten.",)"
    R"("recap":"- Sleep and stress discussed. - Homework set."})";


// peer is declared first because t is built from its port, and is therefore destroyed last, after
// the fixture that talks to it. The process id given is the test's own, which is sure to be a live
// process.
struct PeerRun {
  explicit PeerRun(std::vector<ScriptedReply> replies, std::optional<NoteRunLimits> limits = {})
      : peer(std::move(replies)), t(peer.port(), "", ::getpid(), limits) {}
  ScriptedLlama peer;
  NoteRunFixture t;
};

// A stored note that a failed run must leave as it was.
void store_note(NoteRunFixture& t, const std::string& id) {
  // Only two sections and the summary are filled, and no provenance is written, so a
  // note_gen_stats that is still empty after a failed run shows that the run stored none.
  t.records().exec(
      "UPDATE sessions SET status = 'notes-ready', note_subjective = 'kept S', note_plan = 'kept "
      "P', session_summary = '- kept' WHERE id = ?1;",
      id);
}

TEST(NoteRunPeer, ASoapRunStreamsSavesAndRecordsItsProvenance) {
  PeerRun p({reply(kSoapAnswer)});
  p.t.add_session("s1", kTwoMinuteTranscript);
  p.t.run(NoteRunFixture::job("s1"));

  EXPECT_EQ(p.t.event_names(), (std::vector<std::string>{"notes-token", "notes-done"}));
  EXPECT_EQ(p.t.streamed_text(), kSoapAnswer);
  const Json done = p.t.payloads("notes-done").at(0);
  EXPECT_EQ(done["kept"], Json::array());
  EXPECT_EQ(done["session"]["status"], "notes-ready");
  const Session s = p.t.session("s1");
  EXPECT_EQ(s.note_subjective, "Reported poor sleep and work stress.");
  EXPECT_EQ(s.note_plan, "Thought record; no email after ten.");
  EXPECT_EQ(s.session_summary, "- Sleep and stress discussed.\n- Homework set.");
  EXPECT_EQ(s.note_pipeline, "legacy-single");
  const Json stats = Json::parse(s.note_gen_stats.value_or("null"));
  EXPECT_EQ(stats["route"], "single-pass");
  EXPECT_EQ(stats["routing"], "tokens");
  ASSERT_EQ(stats["calls"].size(), 1u);
  EXPECT_EQ(stats["calls"][0]["stage"], "single");
  // These are the timings the peer reports, 120 tokens in 300 ms, or 400 a second; the estimates
  // further down are worked out from that rate.
  EXPECT_EQ(stats["calls"][0]["prompt_n"], 120);
  EXPECT_EQ(stats["calls"][0]["prompt_ms"], 300);
  EXPECT_EQ(stats["calls"][0]["retry"], false);
  const Json meta = Json::parse(s.note_field_meta.value_or("null"));
  for (const char* id : {"assessment", "objective", "plan", "subjective"}) {
    // A section the model wrote is marked render; one the clinician changed is marked edited, and
    // later runs go by that mark.
    EXPECT_EQ(meta[id]["source"], "render") << id;
  }
  // The request carried the transcript without its stamps, and the answer schema.
  const auto requests = p.peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["response_format"]["type"], "json_schema");
  EXPECT_NE(requests[0]["messages"][1]["content"].get<std::string>().find("thought record"),
            std::string::npos);
}

// Transcripts from RTF files whose reduction once left bytes that are not UTF-8, and one holding
// such bytes as an older version stored them: each makes its note, and the model is sent
// well-formed text.
TEST(NoteRunPeer, TextFromTroublesomeFilesOrStoredInvalidMakesANote) {
  PeerRun p({reply(kSoapAnswer), reply(kSoapAnswer), reply(kSoapAnswer), reply(kSoapAnswer)});
  // Each file has a place where bytes and characters disagree: a backslash before a two-byte
  // character, the byte ff under the UTF-8 code page, where it is never valid, and a Unicode
  // escape whose one-character fallback is two bytes long. Skipping only one byte of that fallback
  // would leave a lone A9.
  const std::vector<std::string> rtf = {"{\\rtf1 caf\\\xC3\xA9}",
                                        "{\\rtf1\\ansicpg65001 x \\'ff y}",
                                        "{\\rtf1\\uc1\\u8212 \xC3\xA9}"};
  for (std::size_t i = 0; i < rtf.size(); ++i) {
    // The converted text follows a transcript that makes a note by itself, so a run that fails
    // points to the odd bytes and not to a text that is too short.
    p.t.add_session("r" + std::to_string(i), kTwoMinuteTranscript + "\n" + rtf_to_text(rtf[i]));
  }
  p.t.add_session("raw", kTwoMinuteTranscript);
  // The bytes are joined on inside SQLite, where CAST from a blob to TEXT does not check them: C3
  // opens a two-byte character, but the 20 after it cannot continue one.
  p.t.records().exec(
      "UPDATE sessions SET transcript = transcript || CAST(X'0A636166C3209B' AS TEXT) WHERE id = "
      "'raw';");
  for (const std::string id : {"r0", "r1", "r2", "raw"}) {
    p.t.run(NoteRunFixture::job(id));
    EXPECT_EQ(p.t.session(id).status, "notes-ready") << id;
  }
  EXPECT_EQ(p.t.payloads("notes-done").size(), 4u);
  const auto requests = p.peer.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) {
    EXPECT_TRUE(is_valid_utf8(request["messages"][1]["content"].get<std::string>()));
  }
}

TEST(NoteRunPeer, ProseTwiceOrACutStreamKeepsTheStoredNote) {
  ScriptedReply cut = reply(R"({"subjective":"Slept ba)");
  cut.cut = true;
  for (const auto& answer : {reply("The client talked about work at length."), cut}) {
    // One scripted answer serves both attempts, because the peer repeats its last reply.
    PeerRun p({answer});
    p.t.add_session("s1", kTwoMinuteTranscript);
    store_note(p.t, "s1");
    p.t.run(NoteRunFixture::job("s1"));
    EXPECT_EQ(p.peer.requests().size(), 2u) << "one retry";
    // Both attempts stream, but with no other event between them their tokens fold into a single
    // name.
    EXPECT_EQ(p.t.event_names(), (std::vector<std::string>{"notes-token", "notes-error"}));
    EXPECT_EQ(p.t.payloads("notes-error").at(0)["error"], std::string(kAnswerNotJson));
    const Session s = p.t.session("s1");
    EXPECT_EQ(s.note_subjective, "kept S");
    EXPECT_EQ(s.session_summary, "- kept");
    EXPECT_FALSE(s.note_gen_stats.has_value());
  }
}

// A save that fails after the model answered (a trigger refuses the provenance, as a full disk
// would) reports the failure and leaves the stored note whole, not new sections over old marks.
TEST(NoteRunPeer, AFailedSaveReportsItAndKeepsTheStoredNoteWhole) {
  PeerRun p({reply(kSoapAnswer)});
  p.t.add_session("s1", kTwoMinuteTranscript);
  store_note(p.t, "s1");
  p.t.records().exec(
      "UPDATE sessions SET note_reviewed_at = '2026-12-01 11:00:00' WHERE id = 's1';");
  // The trigger fires only for an UPDATE that names note_gen_stats. ABORT undoes that one
  // statement and leaves earlier ones of an open transaction in place, so the sections stay
  // untouched only if they are written in the same statement or the whole transaction is rolled
  // back.
  p.t.records().exec(
      "CREATE TRIGGER refuse_stats BEFORE UPDATE OF note_gen_stats ON sessions "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  p.t.run(NoteRunFixture::job("s1"));
  EXPECT_EQ(p.t.event_names(), (std::vector<std::string>{"notes-token", "notes-error"}));
  const std::string error = p.t.payloads("notes-error").at(0)["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("Failed to save notes: ")) << error;
  const Session s = p.t.session("s1");
  EXPECT_EQ(s.note_subjective, "kept S");
  EXPECT_EQ(s.note_plan, "kept P");
  EXPECT_EQ(s.session_summary, "- kept");
  EXPECT_FALSE(s.note_gen_stats.has_value());
  EXPECT_FALSE(s.note_field_meta.has_value());
  EXPECT_FALSE(s.note_unreviewed);
}

// An answer that parses is not yet a note: white space, dots and a recap alone do not count as a
// written section. The run asks a second time and then gives up without touching the stored
// status, sections or summary.
TEST(NoteRunPeer, AnAnswerWithOnlyEmptySectionsIsAnErrorAndKeepsTheStoredNote) {
  struct Case {
    std::string label;
    std::string answer;
    std::optional<std::string> field;
    bool lite_goals;  // the goals sentence must not pass an empty answer as written
  };
  const std::vector<Case> cases = {
      {"empty strings",
       R"({"subjective":"","objective":"","assessment":"","plan":"","recap":""})", {}, false},
      {"white space and a recap of dots",
       "{\"subjective\":\"  \",\"objective\":\"\\n\",\"assessment\":\"\\t \",\"plan\":\" "
       "\",\"recap\":\"...\"}",
       {},
       false},
      {"no sections at all", R"({"recap":"- A session."})", {}, false},
      {"an empty field", R"({"plan":"   "})", "plan", false},
      {"goals chosen, nothing written",
       R"({"goal":"","intervention":"","response":"","plan":"","recap":"",)"
       R"("goals_worked_on":{"G1":"yes","G2":"yes"}})",
       {},
       true},
  };
  for (const auto& c : cases) {
    PeerRun p({reply(c.answer)});
    p.t.add_session("s1", kTwoMinuteTranscript);
    store_note(p.t, "s1");
    if (c.lite_goals) {
      p.t.use_tier("lite");
      p.t.records().exec(
          "UPDATE patients SET note_format = 'girp', treatment_goals = '1. Sleep seven hours\n2. "
          "Worry less' WHERE id = 'p1';");
      p.t.records().exec("UPDATE sessions SET note_format = 'girp' WHERE id = 's1';");
    }
    auto job = NoteRunFixture::job("s1");
    // Without a field the job asks for the whole note, with one for that section alone. This
    // decides which error is expected below, kEmptyNote or kFieldUnwritten.
    job.field_id = c.field;
    p.t.run(job);
    ASSERT_EQ(p.t.payloads("notes-error").size(), 1u) << c.label;
    EXPECT_EQ(p.t.payloads("notes-error")[0]["error"],
              std::string(c.field ? kFieldUnwritten : kEmptyNote))
        << c.label;
    EXPECT_TRUE(p.t.payloads("notes-done").empty()) << c.label;
    EXPECT_EQ(p.peer.requests().size(), 2u) << c.label << ": an empty answer is asked once more";
    const Session s = p.t.session("s1");
    EXPECT_EQ(s.status, "notes-ready") << c.label;
    EXPECT_EQ(s.note_subjective, "kept S") << c.label;
    EXPECT_EQ(s.note_plan, "kept P") << c.label;
    EXPECT_EQ(s.session_summary, "- kept") << c.label;
    EXPECT_FALSE(s.note_gen_stats.has_value()) << c.label;
  }
  // One section written is a note: the rest stay empty, and the interface is told which.
  PeerRun p({reply(R"({"subjective":"Slept badly.","objective":"","assessment":"","plan":""})")});
  p.t.add_session("s1", kTwoMinuteTranscript);
  p.t.run(NoteRunFixture::job("s1"));
  ASSERT_EQ(p.t.payloads("notes-done").size(), 1u);
  EXPECT_EQ(p.t.session("s1").note_subjective, "Slept badly.");
  // The answer has no recap at all, yet only the three empty sections are named: the list covers
  // sections and not the recap.
  EXPECT_EQ(p.t.payloads("notes-done")[0]["empty_fields"],
            Json::array({"objective", "assessment", "plan"}));
}

// Sections are judged one by one over two attempts. A placeholder, a row of dots or a copy of
// another section counts as unwritten; a section written in either attempt is kept, and one
// written in neither is stored empty and named in empty_fields. An answer with nothing to object
// to is not asked for again.
TEST(NoteRunPeer, PlaceholdersAndCopiedSectionsAreAskedOnceMoreThenLeftEmptyAndNamed) {
  struct Case {
    std::string label;
    std::vector<std::string> answers;  // the peer repeats the last one
    std::string subjective, objective, plan;
    Json empty_fields;
    std::size_t requests;
  };
  const std::string filled =
      R"({"subjective":"[Client's Name] reported poor sleep.","objective":"Tired, engaged.",)"
      R"("assessment":"Anxiety about work persists.","plan":"[]",)"
      R"("recap":"- [Therapist's Name] met [Client's Name]."})";
  // In the third case attempt one gives a usable subjective, but a placeholder for the objective
  // and a plan that repeats the subjective. Attempt two gives a good objective and plan, but an
  // empty pair of brackets for the subjective. Together they make a full note with no empty field.
  // The fourth case shows that copies are found without regard to case: "slept badly." against
  // "Slept badly."
  const std::vector<Case> cases = {
      {"a retry that writes the note",
       {filled, kSoapAnswer},
       "Reported poor sleep and work stress.",
       "Tired, engaged.",
       "Thought record; no email after ten.",
       Json::array(),
       2},
      {"the same placeholders twice",
       {filled},
       "",
       "Tired, engaged.",
       "",
       Json::array({"subjective", "plan"}),
       2},
      {"each attempt spoils what the other wrote",
       {R"({"subjective":"Slept badly.","objective":"[Insert observations]",)"
        R"("assessment":"Anxious.","plan":"Slept badly."})",
        R"({"subjective":"[]","objective":"Tired.","assessment":"Anxious.","plan":"Sleep log."})"},
       "Slept badly.",
       "Tired.",
       "Sleep log.",
       Json::array(),
       2},
      {"plan copies subjective both times",
       {R"({"subjective":"Slept badly.","objective":"Tired.","assessment":"Anxious.",)"
        R"("plan":"slept badly."})"},
       "Slept badly.",
       "Tired.",
       "",
       Json::array({"plan"}),
       2},
      {"the skeleton's dots copied back",
       {R"({"subjective":"...","objective":"Tired.","assessment":"Anxious.","plan":"Sleep log.",)"
        R"("recap":"..."})"},
       "",
       "Tired.",
       "Sleep log.",
       Json::array({"subjective"}),
       2},
      {"the text's own brackets are no placeholders",
       {R"({"subjective":"The week was [inaudible] hard.","objective":"Tired [sic].",)"
        R"("assessment":"Generalized anxiety [F41.1].","plan":"Sleep log.","recap":"- Sleep."})"},
       "The week was [inaudible] hard.",
       "Tired [sic].",
       "Sleep log.",
       Json::array(),
       1},
  };
  for (const auto& c : cases) {
    std::vector<ScriptedReply> replies;
    for (const auto& a : c.answers) replies.push_back(reply(a));
    PeerRun p(replies);
    p.t.add_session("s1", kTwoMinuteTranscript);
    p.t.run(NoteRunFixture::job("s1"));
    ASSERT_EQ(p.t.payloads("notes-done").size(), 1u) << c.label;
    EXPECT_EQ(p.peer.requests().size(), c.requests) << c.label;
    const Session s = p.t.session("s1");
    // An unset column would read as ? and fail, so a section left empty must be stored as an empty
    // string.
    EXPECT_EQ(s.note_subjective.value_or("?"), c.subjective) << c.label;
    EXPECT_EQ(s.note_objective.value_or("?"), c.objective) << c.label;
    EXPECT_EQ(s.note_plan.value_or("?"), c.plan) << c.label;
    EXPECT_EQ(p.t.payloads("notes-done")[0]["empty_fields"], c.empty_fields) << c.label;
    // A recap the model left as a placeholder is made from the sections instead.
    EXPECT_TRUE(s.session_summary.value_or("").starts_with("- ")) << c.label;
    // No placeholder reaches the stored note, the recap made from the sections included.
    for (const auto& text : {s.note_subjective, s.note_objective, s.note_assessment, s.note_plan,
                             s.session_summary}) {
      EXPECT_FALSE(holds_template_placeholder(text.value_or(""))) << c.label;
    }
  }
}

TEST(NoteRunPeer, TheWaitIsEstimatedFromTheSpeedMeasuredOnEarlierRequests) {
  // The peer times every answer at 400 prompt tokens and 20 answer tokens a second, 40 tokens.
  PeerRun p({reply(kSoapAnswer)});
  p.t.add_session("s1", kTwoMinuteTranscript);
  p.t.add_session("s2", kTwoMinuteTranscript + kTwoMinuteTranscript);
  // Nothing measured yet: nothing is said.
  p.t.run(NoteRunFixture::job("s1"));
  ASSERT_EQ(p.t.payloads("notes-done").size(), 1u);
  EXPECT_TRUE(p.t.payloads("notes-estimate").empty());
  auto* llama = p.t.app().state().get<LlamaProcess>();
  ASSERT_NE(llama, nullptr);
  // 400 and 20 are the rates for reading the prompt and writing the answer, and 40 is the answer
  // length on which the next estimate rests.
  EXPECT_EQ(llama->measured_speed(), (ServerSpeed{400, 20, 40, 0}));

  p.t.run(NoteRunFixture::job("s2"));
  // The list spans both runs; the estimate belongs to the second and comes before its first token.
  EXPECT_EQ(p.t.event_names(),
            (std::vector<std::string>{"notes-token", "notes-done", "notes-estimate", "notes-token",
                                      "notes-done"}));
  const auto estimates = p.t.payloads("notes-estimate");
  ASSERT_EQ(estimates.size(), 1u);
  const Json& e = estimates[0];
  EXPECT_EQ(e["session_id"], "s2");
  // The peer counts four bytes a token: the transcript alone is more than the first run's.
  const auto prompt_tokens = e["prompt_tokens"].get<std::uint64_t>();
  EXPECT_GT(prompt_tokens, 2 * kTwoMinuteTranscript.size() / 4);
  EXPECT_EQ(e["answer_tokens"], 40);
  // Said before the run; an answer this quick gives no pace of its own to say it again by.
  EXPECT_EQ(e["reason"], "start");
  // Reading time plus writing time, rounded to whole seconds: a prompt of 2000 tokens would give
  // 2000 / 400 + 40 / 20 = 5 + 2 = 7.
  EXPECT_EQ(e["seconds"], std::llround(static_cast<double>(prompt_tokens) / 400.0 + 40.0 / 20.0));
  // Stored with the settings for the next start.
  auto stored = get_config_value(p.t.db(), "notes_server_speed");
  ASSERT_TRUE(stored && *stored);
  const Json speed = Json::parse(**stored);
  EXPECT_DOUBLE_EQ(speed["prompt_tps"].get<double>(), 400.0);
  EXPECT_DOUBLE_EQ(speed["generation_tps"].get<double>(), 20.0);
}

// The warm request sent while a session is recorded is the head of the note's own request: the
// same system message (or its start, when the transcript names its speakers) and the user
// message up to where the transcript begins, so the server starts the note from what it kept.
TEST(NoteRunPeer, ThePromptWarmedDuringTheRecordingIsTheHeadOfTheNotesRequest) {
  // A server that keeps the last prompt can reuse it only up to the first difference, so one
  // changed character early on would lose the rest. The two cases differ in whether the transcript
  // names its speakers, because real names add text to the system message.
  struct Case {
    const char* what;
    std::vector<TranscriptTurn> turns;
    bool names_speakers;
  };
  const std::vector<Case> cases = {
      {"speakers as the labelling names them",
       {{"Speaker A", "How did the week go?", 0, 300},
        {"Speaker B", "Better. I slept most nights.", 300, 700}},
       false},
      {"speakers the clinician named",
       {{"Jordan", "How did the week go?", 0, 300},
        {"Maria", "Better. I slept most nights.", 300, 700},
        {"Jordan", "Good. Keep the diary going.", 700, 1000}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeerRun p({reply("{"),
               reply(R"({"data":"Reported better sleep.","assessment":"Improving with routine.",)"
                     R"("plan":"Continue the sleep diary.","recap":"- Sleep better"})")});
    p.t.records().exec("UPDATE patients SET pronouns = 'she/her', note_format = 'dap';");
    p.t.add_session("s1", std::nullopt, "recording");
    warm_note_prompt(p.t.app(), "s1", {});
    // The status moves on and the turns arrive only now, after the warm request, so that request
    // cannot have held the names or the words of the speakers.
    p.t.records().exec("UPDATE sessions SET status = 'transcribed' WHERE id = 's1';");
    ASSERT_TRUE(update_transcript_turns(p.t.db(), "s1", c.turns).has_value());
    p.t.run(NoteRunFixture::job("s1"));
    ASSERT_EQ(p.t.payloads("notes-done").size(), 1u);

    const auto requests = p.peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    const Json& warm = requests[0];
    const Json& note = requests[1];
    // One token is as little as can be asked for: the point is that the server reads the prompt
    // and, with cache_prompt, keeps it for the request that follows.
    EXPECT_EQ(warm["max_tokens"], 1);
    EXPECT_EQ(warm["cache_prompt"], true);
    EXPECT_FALSE(warm.contains("response_format"));
    const auto text = [](const Json& body, int i) {
      return body["messages"][i]["content"].get<std::string>();
    };
    const std::string warm_system = text(warm, 0), note_system = text(note, 0);
    const std::string warm_user = text(warm, 1), note_user = text(note, 1);
    // The patient's template and pronouns are in it, as the note's run reads them.
    EXPECT_NE(warm_system.find("DAP"), std::string::npos) << warm_system;
    EXPECT_NE(warm_system.find("she/her"), std::string::npos) << warm_system;
    if (c.names_speakers) {
      // The names are known only after the recording, so they may be added only behind the warmed
      // text, never inside it.
      EXPECT_TRUE(note_system.starts_with(warm_system));
      EXPECT_NE(note_system.find("\"Maria\""), std::string::npos);
      EXPECT_EQ(warm_system.find("\"Maria\""), std::string::npos);
    } else {
      EXPECT_EQ(note_system, warm_system);
    }
    // Every string starts with an empty one, so an empty warm message would pass the next check
    // without proving anything.
    ASSERT_FALSE(warm_user.empty());
    ASSERT_TRUE(note_user.starts_with(warm_user)) << warm_user;
    // The warm request ends where the transcript's first turn begins.
    const std::string first_turn = *c.turns[0].speaker + ": " + c.turns[0].text;
    EXPECT_TRUE(note_user.substr(warm_user.size()).starts_with(first_turn))
        << note_user.substr(warm_user.size(), 80);
  }
}

// The wait said before a note leaves out the tokens its recording's warm left in the server, but
// only while they are still there: a chat request sent after the warm replaced them.
TEST(NoteRunPeer, TheWaitLeavesOutWhatTheWarmLeftInTheServer) {
  // The peer answers every request with 120 prompt tokens evaluated and 3 taken from its cache.
  constexpr std::uint64_t kHeld = 123;
  // kHeld is the sum of both counts, 120 + 3 = 123, since the server holds the tokens taken from
  // its cache as much as the ones it evaluated. The first reply goes to the first warm request and
  // the second to every request after it.
  PeerRun p({reply("{"), reply(kSoapAnswer)});
  auto* llama = p.t.app().state().get<LlamaProcess>();
  ASSERT_NE(llama, nullptr);
  // With no measured speed a run emits no estimate, so one is set here instead of doing a first
  // run.
  llama->set_measured_speed(ServerSpeed{400, 20, 40, 0});
  const std::vector<TranscriptTurn> turns = {{"Speaker A", "How did the week go?", 0, 300},
                                             {"Speaker B", "Better. I slept most nights.", 300, 700}};
  // The sessions get the same turns, so their requests are equally long and the estimates can
  // differ only by what the warm left.
  const auto record = [&](const std::string& id, bool warm) {
    p.t.add_session(id, std::nullopt, "recording");
    if (warm) warm_note_prompt(p.t.app(), id, {});
    p.t.records().exec("UPDATE sessions SET status = 'transcribed' WHERE id = ?1;", id);
    ASSERT_TRUE(update_transcript_turns(p.t.db(), id, turns).has_value());
  };
  const auto estimated = [&](const std::string& id) -> std::uint64_t {
    p.t.run(NoteRunFixture::job(id));
    const auto estimates = p.t.payloads("notes-estimate");
    EXPECT_FALSE(estimates.empty());
    return estimates.empty() ? 0 : estimates.back()["prompt_tokens"].get<std::uint64_t>();
  };

  record("warmed", true);
  const auto after_warm = estimated("warmed");
  record("cold", false);
  const auto cold = estimated("cold");
  // The counts are unsigned: without this check a cold below 123 would wrap round in the
  // subtraction.
  ASSERT_GT(cold, kHeld);
  EXPECT_EQ(after_warm, cold - kHeld);

  // Warmed, then another note run before this one's: nothing of the warm is left.
  record("replaced", true);
  (void)estimated("cold");
  EXPECT_EQ(estimated("replaced"), cold);
}

// For a single section a placeholder is treated like an empty answer: asked for once more, then
// reported as kFieldUnwritten.
TEST(NoteRunPeer, AFieldRunWhoseAnswerIsAPlaceholderKeepsTheStoredField) {
  PeerRun p({reply(R"({"plan":"[Insert plan for next session]"})")});
  p.t.add_session("s1", kTwoMinuteTranscript);
  store_note(p.t, "s1");
  auto job = NoteRunFixture::job("s1");
  job.field_id = "plan";
  p.t.run(job);
  EXPECT_EQ(p.peer.requests().size(), 2u);
  ASSERT_EQ(p.t.payloads("notes-error").size(), 1u);
  EXPECT_EQ(p.t.payloads("notes-error")[0]["error"], std::string(kFieldUnwritten));
  EXPECT_EQ(p.t.session("s1").note_plan, "kept P");
}

TEST(NoteRunPeer, AnAnswerWithoutJsonIsRetriedOnceAndBothCallsRecorded) {
  // The second answer stands in a code fence, which must not stop the JSON inside it from being
  // read.
  PeerRun p({reply("Sure! Here is your note."), reply("```json\n" + kSoapAnswer + "\n```")});
  p.t.add_session("s1", kTwoMinuteTranscript);
  p.t.run(NoteRunFixture::job("s1"));
  ASSERT_EQ(p.t.payloads("notes-done").size(), 1u);
  const Json stats = Json::parse(p.t.session("s1").note_gen_stats.value_or("null"));
  // The failed call stays in the list, so the statistics tell the full cost of the note and not
  // just that of the answer used.
  ASSERT_EQ(stats["calls"].size(), 2u);
  EXPECT_EQ(stats["calls"][0]["retry"], false);
  EXPECT_EQ(stats["calls"][1]["retry"], true);
  EXPECT_EQ(p.t.session("s1").note_objective, "Tired, engaged.");
}

TEST(NoteRunPeer, ServerFailuresBecomeTheUsersSentencesWithoutTheBodyInTheLog) {
  TempDir logs;
  ASSERT_TRUE(log::install(logs.path(), false));
  ScriptedReply too_long;
  too_long.status = 400;
  // The server's message carries a patient's words on purpose; the log is searched for them at the
  // end.
  too_long.raw_body = R"({"error":{"message":"Patient: I feel hopeless","type":"exceed_context"}})";
  ScriptedReply quiet = reply(kSoapAnswer);
  quiet.stall = std::chrono::milliseconds(3000);
  ScriptedReply no_head = reply(kSoapAnswer);
  // Here the head itself takes 2.5 s against a limit of 700 ms. In the quiet case the head comes
  // in time and the 3 s stall then exceeds the idle limit of 1 s, which gives a different
  // sentence.
  no_head.head_delay = std::chrono::milliseconds(2500);
  NoteRunLimits limits;
  limits.idle = std::chrono::seconds(1);
  limits.head = std::chrono::milliseconds(700);
  struct Case {
    ScriptedReply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {too_long,
       "This session is too long for the AI model to process. Please contact support — retrying "
       "won't help for this session."},
      {quiet,
       "The AI model went quiet for 1s and generation was stopped. Try regenerating, and close "
       "other heavy apps if it persists."},
      {no_head, "The AI engine stopped responding. Restart Tessarine and try again."},
  };
  for (const auto& c : cases) {
    PeerRun p({c.reply}, limits);
    p.t.add_session("s1", kTwoMinuteTranscript);
    store_note(p.t, "s1");
    p.t.run(NoteRunFixture::job("s1"));
    ASSERT_EQ(p.t.payloads("notes-error").size(), 1u);
    EXPECT_EQ(p.t.payloads("notes-error")[0]["error"], c.error);
    EXPECT_TRUE(p.t.payloads("notes-done").empty());
    EXPECT_EQ(p.t.session("s1").note_subjective, "kept S");
  }
  log::uninstall();
  const std::string logged = read_file(logs.path() / "tessarine.log").value_or("");
  EXPECT_NE(logged.find("stream_notes HTTP 400 Bad Request"), std::string::npos) << logged;
  // The limit of 700 ms is written in whole seconds, so it shows as 0s.
  EXPECT_NE(logged.find("no response after 0s"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("hopeless"), std::string::npos);
  // The word searched for above comes from the server's body and this one from the transcript;
  // neither may reach the file.
  EXPECT_EQ(logged.find("thought record"), std::string::npos);
}

// The peer would answer with a usable note, so an empty request list shows that each refusal came
// before the model was asked. The session named gone is never added to the database.
TEST(NoteRunPeer, RefusalsBeforeAnyModelCall) {
  PeerRun p({reply(kSoapAnswer)});
  p.t.add_session("silent", "[Silence]\n  [BLANK_AUDIO]\n");
  p.t.add_session("none", std::nullopt);
  p.t.add_session("final", kTwoMinuteTranscript, "finalized");
  struct Case {
    const char* id;
    std::string error;
  };
  for (const auto& c :
       {Case{"silent", std::string(kUnusableTranscript)}, Case{"none", "Session has no transcript"},
        Case{"final",
             "Session is 'finalized' — notes can only be generated for "
             "transcribed sessions."},
        Case{"gone", "Session not found (it may have been deleted while queued)"}}) {
    p.t.run(NoteRunFixture::job(c.id));
    // One fixture serves the four cases, so the newest error is the one that belongs to this case.
    EXPECT_EQ(p.t.payloads("notes-error").back()["error"], c.error) << c.id;
  }
  EXPECT_TRUE(p.peer.requests().empty());
}

TEST(NoteRunPeer, EditsBeforeAndDuringTheRunAreKept) {
  PeerRun p({reply(kSoapAnswer)});
  p.t.add_session("s1", kTwoMinuteTranscript);
  store_note(p.t, "s1");
  // The mark says that the subjective was edited before the run; "kept S" is the text it protects.
  p.t.records().exec(
      R"(UPDATE sessions SET note_field_meta = '{"subjective":{"source":"edited","at":5}}' WHERE id = 's1';)");
  // While the model writes, the clinician rewrites the plan and saves it.
  bool edited = false;
  // Acts on the first token only. By then the run has already read the transcript, so the new plan
  // survives only if the run takes account of the stored marks again when it saves.
  p.t.events().set_hook([&](const RecordedEvent& e) {
    if (e.name != "notes-token" || edited) return;
    edited = true;
    // The column is replaced as a whole, so the earlier mark for subjective is written again
    // beside the new one.
    p.t.records().exec(
        R"(UPDATE sessions SET note_plan = 'my new plan', note_field_meta = '{"plan":{"source":"edited","at":99},"subjective":{"source":"edited","at":5}}' WHERE id = 's1';)");
  });
  p.t.run(NoteRunFixture::job("s1"));
  p.t.events().set_hook(nullptr);
  ASSERT_EQ(p.t.payloads("notes-done").size(), 1u);
  EXPECT_EQ(p.t.payloads("notes-done")[0]["kept"], (Json{"subjective", "plan"}));
  const Session s = p.t.session("s1");
  EXPECT_EQ(s.note_subjective, "kept S");
  EXPECT_EQ(s.note_plan, "my new plan");
  EXPECT_EQ(s.note_assessment, "Anxiety about work persists.");
  const Json meta = Json::parse(s.note_field_meta.value_or("null"));
  // The edited marks keep their own times; the run puts a render mark on a section it wrote, as on
  // the objective below.
  EXPECT_EQ(meta["subjective"], (Json{{"source", "edited"}, {"at", 5}}));
  EXPECT_EQ(meta["plan"], (Json{{"source", "edited"}, {"at", 99}}));
  EXPECT_EQ(meta["objective"]["source"], "render");

  // With replace_all the model's text replaces the earlier edit.
  PeerRun again({reply(kSoapAnswer)});
  again.t.add_session("s2", kTwoMinuteTranscript);
  store_note(again.t, "s2");
  again.t.records().exec(
      R"(UPDATE sessions SET note_field_meta = '{"subjective":{"source":"edited","at":5}}' WHERE id = 's2';)");
  auto job = NoteRunFixture::job("s2");
  job.replace_all = true;
  again.t.run(job);
  EXPECT_EQ(again.t.payloads("notes-done").at(0)["kept"], Json::array());
  EXPECT_EQ(again.t.session("s2").note_subjective, "Reported poor sleep and work stress.");
}

// A stopped run says nothing, not even notes-error; telling the interface is left to whoever asked
// for the stop, as the queue does with notes-cancelled.
TEST(NoteRunPeer, AStopEndsTheRunWhereItStandsWithNothingWrittenOrEmitted) {
  ScriptedReply slow = reply(kSoapAnswer);
  // The stop comes 600 ms into a 4 s stall, so a run that ends within 3 s cannot have waited for
  // the answer.
  slow.stall = std::chrono::milliseconds(4000);
  PeerRun p({slow});
  p.t.add_session("s1", kTwoMinuteTranscript);
  store_note(p.t, "s1");
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  p.t.run(NoteRunFixture::job("s1"), stop.get_token());
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_LT(took, std::chrono::milliseconds(3000)) << "the transfer was aborted";
  EXPECT_TRUE(p.t.event_names().empty());
  EXPECT_EQ(p.t.session("s1").note_subjective, "kept S");
  EXPECT_FALSE(p.t.session("s1").note_gen_stats.has_value());
}

}  // namespace
}  // namespace tess::testing
