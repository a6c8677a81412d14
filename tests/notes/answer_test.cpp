/*
 * Tests the path from a model's raw answer to a stored note, along with the prompt building that
 * precedes it. Answers are parsed into sections and a recap, then the sections are checked for
 * faults such as blanks, copies, markup or lone time stamps. The goal tests work on the answer's
 * JSON text instead, where a report of goals becomes a sentence in one field and a statistics
 * record. Merging then combines a parsed answer with the current note so that edited fields
 * survive. Most tests are tables of literal inputs and expected results, with soap as the usual
 * template.
 */
#include "notes/answer.hpp"

#include <gtest/gtest.h>

#include "notes/note_run.hpp"
#include "support/test_app.hpp"

namespace tess {
namespace {

// The id is a known one, so this is the list's own soap element and the reference can be held for
// a whole test.
const NoteTemplate& soap() {
  return template_by_id("soap");
}

TEST(ParseNoteAnswer, WhatTheModelWrapsAroundItsAnswer) {
  // The expected objective and assessment are not part of a row, so a case that fills them would
  // go unchecked here.
  struct Case {
    const char* name;
    std::string answer;
    std::string subjective;
    std::string plan;
    std::string recap;
    bool was_json;
  };
  // The text between the first opening brace and the last closing one is taken as the answer. With
  // two objects that span is not one JSON value, so neither object is used. Cleaning drops
  // asterisks and blank lines: a recap of two asterisks becomes empty, and the summary key is
  // tried next.
  const std::vector<Case> cases = {
      {"code fence between prose",
       "Here is the note:\n```json\n{\"subjective\":\"Slept badly.\",\"plan\":\"Sleep log.\","
       "\"recap\":\"- Sleep\"}\n```\nLet me know!",
       "Slept badly.", "Sleep log.", "- Sleep", true},
      {"two objects run from the first { to the last }", R"({"subjective":"A."} {"plan":"B."})", "",
       "", "", false},
      {"legacy data key stands in for the subjective field",
       R"({"data":"Reported stress.","plan":"Return.","recap":"- Stress"})", "Reported stress.",
       "Return.", "- Stress", true},
      {"a recap that cleans down to nothing gives way to the next key",
       R"({"subjective":"S.","recap":"**","summary":"- From summary"})", "S.", "", "- From summary",
       true},
      {"asterisk headings and blank lines go",
       "{\"subjective\":\"**Mood:**\\n\\n*Low* this week.\",\"recap\":\"**Recap**\\n\\n- One "
       "*word*\"}",
       "Mood:\nLow this week.", "", "Recap\n- One word", true},
      {"plain prose", "The client talked about work.", "", "", "", false},
      {"a stream cut inside the object", R"({"subjective":"Slept ba)", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing reports no error: an answer that is not a JSON object gives empty sections and a
    // false flag.
    const auto parsed = parse_note_answer(soap(), c.answer);
    EXPECT_EQ(parsed.subjective, c.subjective);
    EXPECT_EQ(parsed.plan, c.plan);
    EXPECT_EQ(parsed.recap, c.recap);
    EXPECT_EQ(parsed.answer_was_json, c.was_json);
    // The standalone check must agree with the parser's flag in each case, so callers may ask
    // either one.
    EXPECT_EQ(parsed.answer_was_json, answer_is_json_object(c.answer));
  }
}

TEST(ParseNoteAnswer, RiskQuotesRunOnBulletsAndTheSynthesizedRecap) {
  auto parsed = parse_note_answer(
      soap(),
      "{\"subjective\":\"She said \u201cI\u2019m fine\u201d. Then cried! Third.\","
      "\"assessment\":\"Low mood.\",\"risk\":null}");
  // Curly quotes and the curly apostrophe come out as their plain ASCII forms.
  EXPECT_EQ(parsed.subjective, "She said \"I'm fine\". Then cried! Third.");
  // A risk key holding null gives a filled optional with JSON null inside. The last check of this
  // group shows the other state: without the key the optional is empty.
  ASSERT_TRUE(parsed.risk.has_value());
  EXPECT_TRUE(parsed.risk->is_null());
  EXPECT_TRUE(parsed.recap_synthesized);
  // With no recap in the answer, one is built from the sections. Here the first two sentences of
  // the subjective and the one of the assessment become bullets, and the third subjective sentence
  // is left out. The full stop after the closing quote ends the first sentence.
  EXPECT_EQ(parsed.recap, "- She said \"I'm fine\".\n- Then cried!\n- Low mood.");
  EXPECT_FALSE(parse_note_answer(soap(), R"({"subjective":"x"})").risk.has_value());

  // A dash after a sentence end starts a new bullet. The first bullet keeps its indent, while the
  // new ones start at the margin with a single space after the dash.
  EXPECT_EQ(split_run_on_bullets("  - One. - Two! -  Three"), "  - One.\n- Two!\n- Three");
  // The line does not begin as a bullet, so its dash is ordinary punctuation and the text stays.
  EXPECT_EQ(split_run_on_bullets("Prose. - not a list"), "Prose. - not a list");

  // 160 characters stay whole; 161 become 159 and an ellipsis.
  const std::string exact(159, 'a');
  // 159 letters and the full stop make exactly 160. The next line adds one letter for 161, and the
  // shortened text is 159 letters and the ellipsis, again 160 when counted in characters rather
  // than bytes.
  EXPECT_EQ(synthesize_recap_from_sections(exact + ".", "", ""), "- " + exact + ".");
  EXPECT_EQ(synthesize_recap_from_sections(exact + "b.", "", ""), "- " + exact + "…");
  // Only the objective has text: no recap is made up.
  auto objective_only = parse_note_answer(soap(), R"({"objective":"Calm affect."})");
  EXPECT_EQ(objective_only.recap, "");
  EXPECT_FALSE(objective_only.recap_synthesized);
}

// Brackets count as a blank when they are empty, hold filler such as dots, underscores or XX, or
// read like a form's instruction or a name slot. Remarks, codes, reference numbers and scores in
// brackets remain text. Dots or a dash count only when nothing else is there: a sentence may end
// or begin with three dots.
TEST(TemplatePlaceholders, FormBlanksAreCaughtAndTheTextsOwnBracketsStay) {
  struct Case {
    const char* text;
    bool placeholder;
  };
  // Each element names its type, because the loop's braced list can only be deduced when all
  // elements have one type.
  for (const auto& c : {
           Case{"[Client's Name] reported poor sleep.", true},
           Case{"Met with [Therapist's Name] today.", true},
           Case{"[]", true},
           Case{"Plan: [ ]", true},
           Case{"Next session on [...].", true},
           Case{"Next session on [\xE2\x80\xA6].", true},  // an ellipsis character
           Case{"Seen for [___] sessions.", true},
           Case{"Seen for [XX] sessions.", true},
           Case{"[Insert date of next appointment]", true},
           Case{"[describe the intervention used]", true},
           Case{"Stress about [specific stressor] at work.", true},
           Case{"Follow up [TBD].", true},
           Case{"[Client] reported progress.", true},
           Case{"Uses [Patient Pronouns].", true},
           Case{"[[Name]]", true},
           // The answer skeleton's "..." copied back whole, in its typographic forms too.
           Case{"...", true},
           Case{" \xE2\x80\xA6 ", true},
           Case{"- ...", true},
           Case{"\xE2\x80\x94", true},
           // The text's own brackets.
           Case{"Client said the week was [inaudible] hard.", false},
           Case{"[crosstalk] Both spoke at once; [laughs].", false},
           Case{"Diagnosis: generalized anxiety [F41.1].", false},
           Case{"As noted earlier [1], sleep improved.", false},
           Case{"She \"hate[s] mornings\" [sic].", false},
           Case{"[GAD-7 score of 12]", false},
           Case{"Client's name was not given.", false},
           Case{"An unclosed [bracket stays text", false},
           Case{"No brackets at all.", false},
           Case{"Slept badly...", false},
           Case{"... then she left.", false},
           Case{"\xE7\x9D\xA1\xE7\x9C\xA0", false},  // text in another script
           Case{"", false},  // empty is a fault of its own
       }) {
    EXPECT_EQ(holds_template_placeholder(c.text), c.placeholder) << c.text;
  }
}

TEST(TemplatePlaceholders, EmptyPlaceholderAndCopiedSectionsAreTheFaultyFields) {
  struct Case {
    const char* name;
    ParsedNoteAnswer answer;
    std::vector<FaultyField> faults;
  };
  // The role is given by hand and compared too, so a fault must carry the role its field has in
  // the template.
  const auto fault = [](const char* id, FieldRole role, FieldFault f) {
    return FaultyField{id, role, f};
  };
  // The arguments follow soap's field order. The recap stays empty, and the whole note in the
  // first row shows that this is not a fault.
  const auto note = [](std::string s, std::string o, std::string a, std::string p) {
    ParsedNoteAnswer out;
    out.subjective = std::move(s);
    out.objective = std::move(o);
    out.assessment = std::move(a);
    out.plan = std::move(p);
    return out;
  };
  // A field gets one fault, and blankness and placeholders come before copying: four blank
  // sections are all Empty, and a repeated pair of brackets is a Placeholder twice. For a copy,
  // the later field is at fault and the earlier one is not. The comparison ignores letter case and
  // treats runs of spaces and line breaks alike.
  const std::vector<Case> cases = {
      {"a whole note", note("Slept badly.", "Tired.", "Anxious.", "Sleep log."), {}},
      {"everything missing",
       note("", " ", "\n", ""),
       {fault("subjective", FieldRole::Subjective, FieldFault::Empty),
        fault("objective", FieldRole::Objective, FieldFault::Empty),
        fault("assessment", FieldRole::Assessment, FieldFault::Empty),
        fault("plan", FieldRole::Plan, FieldFault::Empty)}},
      {"plan copies subjective, case and spacing aside",
       note("Slept badly this week.", "Tired.", "Anxious.", "slept  badly\nthis week."),
       {fault("plan", FieldRole::Plan, FieldFault::Copy)}},
      {"a placeholder in one section",
       note("[Client's Name] slept badly.", "Tired.", "Anxious.", "Sleep log."),
       {fault("subjective", FieldRole::Subjective, FieldFault::Placeholder)}},
      {"a script tag as the plan, a clock time as the subjective",
       note("00:12:34", "Tired.", "Anxious.", "<script src=\"https://x.example/a.js\"></script>"),
       {fault("subjective", FieldRole::Subjective, FieldFault::Timestamp),
        fault("plan", FieldRole::Plan, FieldFault::Markup)}},
      {"a placeholder copied is a placeholder twice",
       note("[]", "Tired.", "Anxious.", "[]"),
       {fault("subjective", FieldRole::Subjective, FieldFault::Placeholder),
        fault("plan", FieldRole::Plan, FieldFault::Placeholder)}},
  };
  for (const auto& c : cases) {
    // Comparing whole vectors also fixes the order of the faults, which is that of the template's
    // fields.
    EXPECT_EQ(faulty_fields(soap(), c.answer), c.faults) << c.name;
  }
  // A template without an objective field has no objective to miss.
  EXPECT_EQ(faulty_fields(template_by_id("dap"), note("Data.", "", "Assessed.", "Plan.")),
            std::vector<FaultyField>{});
}

// A script element makes a section markup even with words around it, while other tags do so when
// no real text is left between them. That is why a bold word in a sentence passes, and so does a
// bare less-than sign.
TEST(TemplatePlaceholders, MarkupAndLoneTimeStampsAreNoSectionWhileTextAroundThemIs) {
  struct Case {
    const char* text;
    bool markup;
    bool stamp;
  };
  // A time stamp must be the whole text, apart from outer spaces and brackets. A date in front, AM
  // or PM, fractions of a second and a range of two times are all accepted, but a sentence that
  // mentions a time is not.
  const Case cases[] = {
      {"<script src=\"https://cdn.example/x.js\"></script>", true, false},
      {"Plan: <SCRIPT>alert(1)</SCRIPT> follow up", true, false},
      {"<p></p><br/>", true, false},
      {"<div class=\"plan\"> ... </div>", true, false},
      {"<!-- nothing -->", true, false},
      {"Client said <3 about her dog; mood 3 < 5 last week.", false, false},
      {"Discussed the <b>sleep</b> diary.", false, false},
      {"00:12:34", false, true},
      {"[14:02]", false, true},
      {" 2:30 PM ", false, true},
      {"2026-03-05 14:22:00", false, true},
      {"2026-03-05T14:22:00Z", false, true},
      {"(00:01:02.5 - 00:01:09)", false, true},
      {"12:30", false, true},
      {"Met at 2:30 PM; reviewed the sleep diary.", false, false},
      {"Session 12", false, false},
      {"", false, false},
  };
  // Both checks run on each row, so text meant for one must also be turned down by the other.
  for (const auto& c : cases) {
    EXPECT_EQ(is_markup_section(c.text), c.markup) << c.text;
    EXPECT_EQ(is_lone_timestamp(c.text), c.stamp) << c.text;
  }
}

TEST(GoalSelection, TheModelsReportBecomesTheGoalsSentence) {
  // Goals are numbered from 1 in the order given, so G1 is the first and G2 the second. The second
  // member names the field that receives the sentence.
  const GoalSelection goals{{"Reduce anxiety.", "Improve sleep;"}, "goal"};
  struct Case {
    const char* report;
    std::string goal_text;
    std::optional<std::vector<std::uint64_t>> matched;
  };
  // Only an exact lower-case yes counts in the object form, so the capitalised one in the second
  // row leaves goal 2 alone. The list form is sorted and freed of repeats: G2, G1, G2 becomes 1
  // and 2. Each goal's closing punctuation is dropped before joining. A report of no goals gives
  // an empty list, whereas null gives no list at all.
  const std::vector<Case> cases = {
      {R"({"G1":"yes","G2":"no"})", "S. Treatment goals addressed: Reduce anxiety.",
       std::vector<std::uint64_t>{1}},
      {R"({"G1":"Yes","G2":"yes"})", "S. Treatment goals addressed: Improve sleep.",
       std::vector<std::uint64_t>{2}},
      {R"(["G2","G1","G2"])", "S. Treatment goals addressed: Reduce anxiety; Improve sleep.",
       std::vector<std::uint64_t>{1, 2}},
      {R"({"G1":"no","G2":"no"})", "S.", std::vector<std::uint64_t>{}},
      {"null", "S.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    // One earlier record is present so that appending can be told from overwriting. Its retry flag
    // is expected to carry over to the new record, but its prompt count is not.
    std::vector<NoteGenStats> stats(1);
    stats[0].stage = "single";
    stats[0].prompt_n = 50;
    stats[0].retry = true;
    const std::string answer =
        std::string("Note: {\"goal\":\"S.\",\"goals_worked_on\":") + c.report + "} done";
    // Parsing the full result would throw if the words around the braces were still there, so this
    // also shows that they were cut off.
    const Json out = Json::parse(apply_inline_goal_selection(answer, goals, stats));
    // The report is a helper key and must be gone before the answer is read as a note.
    EXPECT_FALSE(out.contains("goals_worked_on"));
    EXPECT_EQ(out["goal"], c.goal_text);
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats[1].stage, "goal-select");
    // The prompt's 50 stays with the first record, so adding up the records does not count it
    // twice.
    EXPECT_EQ(stats[1].prompt_n, 0u);
    EXPECT_TRUE(stats[1].retry);
    EXPECT_EQ(stats[1].goals_matched, c.matched);
  }
  std::vector<NoteGenStats> stats;
  // Without an object there is nothing to select from: the text comes back unchanged and no record
  // is added.
  EXPECT_EQ(apply_inline_goal_selection("no braces", goals, stats), "no braces");
  EXPECT_TRUE(stats.empty());

  // A sentence from before is added to the end of the named field, separated by one space.
  const CarriedGoalsSentence carried{"plan", "Treatment goals addressed: Sleep."};
  EXPECT_EQ(carry_goals_sentence(R"({"plan":"Walk."})", carried),
            R"({"plan":"Walk. Treatment goals addressed: Sleep."})");
  // The field already has a goals sentence, so the carried one is not added even though its goals
  // differ. The space after the colon survives, which shows that the text is returned as it came
  // and not written anew.
  const std::string has = R"({"plan": "Treatment goals addressed: X."})";
  EXPECT_EQ(carry_goals_sentence(has, carried), has);
  // Both ends of the range belong to it, so 1 to 3 gives three keys, and an end below the start
  // gives none.
  EXPECT_EQ(goal_keys_for_range(1, 0), std::vector<std::string>{});
  EXPECT_EQ(goal_keys_for_range(1, 3), (std::vector<std::string>{"G1", "G2", "G3"}));
}

TEST(NoteRecords, StatisticsAndProvenanceJson) {
  NoteGenStats s;
  s.stage = "single";
  // Counts are cut down to whole numbers and not rounded, so 12.9 becomes 12; a negative one
  // becomes 0.
  s.prompt_n = whole_counter(12.9);
  s.cache_n = whole_counter(-3);
  // As a double this float would print as 0.699999988079071, so the writer has to bring it back to
  // the short decimal expected below.
  s.temperature = 0.7f;
  s.max_tokens = 6000;
  s.response_format = "json_schema";
  // Compares the entire text, which fixes key order as well. Unset finish reason, seed and
  // thinking appear as null, but goals_matched is left out altogether until it has a value.
  EXPECT_EQ(to_json(s).dump(),
            R"({"stage":"single","prompt_n":12,"cache_n":0,"predicted_n":0,"prompt_ms":0,)"
            R"("predicted_ms":0,"wall_ms":0,"finish_reason":null,"reasoning_chars":0,)"
            R"("max_tokens":6000,"temperature":0.7,"seed":null,"response_format":"json_schema",)"
            R"("retry":false,"thinking":null})");
  s.goals_matched = std::vector<std::uint64_t>{1, 3};
  EXPECT_EQ(to_json(s)["goals_matched"].dump(), "[1,3]");

  NotePipelineMeta meta;
  meta.pipeline = "legacy-single";
  meta.routing = "words";
  // Unset token counts are written as null, unlike the goals list above, whose key disappears.
  EXPECT_EQ(to_json(meta)["token_counts"].dump(), "null");
  meta.token_counts = TokenCounts{10, 20};
  EXPECT_EQ(to_json(meta)["token_counts"].dump(), R"({"transcript":10,"scaffold":20})");
  // The same version string is expected in the merge test below, so a new prompt version means
  // changing both places.
  EXPECT_EQ(to_json(meta)["prompt_version"], "2026-10-04.1");
}

TEST(NoteMerge, EditedFieldsAreKeptAndTheRestRendered) {
  ParsedNoteAnswer answer;
  answer.subjective = "model S";
  answer.plan = "model P";
  answer.recap = "- model";
  // The values are in the order subjective, objective, assessment, plan, recap.
  const CurrentNote current{"mine S", "mine O", "mine A", "mine P", "- old"};
  // The list names the fields to keep from the current note. An id that the template does not have
  // is ignored and does not appear among the kept ones.
  auto [merged, kept] = merge_note_keeping_edits(soap(), answer, current, {"plan", "nope"});
  EXPECT_EQ(merged.subjective, "model S");
  EXPECT_EQ(merged.plan, "mine P");
  EXPECT_EQ(merged.recap, "- model");
  EXPECT_EQ(kept, std::vector<std::string>{"plan"});
  // The rendered fields are the template's fields minus the kept ones, in template order.
  EXPECT_EQ(rendered_field_ids(soap(), kept),
            (std::vector<std::string>{"subjective", "objective", "assessment"}));

  // The reverse case: one named field comes from the answer, and everything else, recap included,
  // stays as it is in the current note.
  const auto single = merge_single_field(soap(), "plan", answer, current);
  EXPECT_EQ(single.subjective, "mine S");
  EXPECT_EQ(single.plan, "model P");
  EXPECT_EQ(single.recap, "- old");

  // Each field's entry says where its text came from and when. A source of edited is what marks a
  // field as changed by hand.
  FieldMetaMap start{{"plan", Json{{"source", "edited"}, {"at", 5}}},
                     {"subjective", Json{{"source", "render"}, {"at", 5}}}};
  EXPECT_EQ(edited_field_ids(start), std::vector<std::string>{"plan"});
  // The copy stands for the state after some time has passed. The assessment gains an edit at 9,
  // while the plan keeps the edit at 5 that the start already had, so the assessment alone counts
  // as edited since.
  FieldMetaMap later = start;
  later["assessment"] = Json{{"source", "edited"}, {"at", 9}};
  later["plan"] = Json{{"source", "edited"}, {"at", 5}};
  EXPECT_EQ(fields_edited_since(start, later), std::vector<std::string>{"assessment"});
  // Marking a field as rendered ends its edited state and notes the prompt version; fields that
  // are not named keep theirs.
  mark_fields_rendered(later, {"plan"});
  EXPECT_EQ(later["plan"]["source"], "render");
  EXPECT_EQ(later["plan"]["prompt_version"], "2026-10-04.1");
  EXPECT_EQ(later["assessment"]["source"], "edited");
}

TEST(StripTranscriptTimestamps, StampsGoAndOtherBracketsStay) {
  struct Case {
    const char* in;
    const char* out;
  };
  // At the start of a line a stamp goes with the space or tab after it, and without such a gap it
  // stays. In brackets the content must be digits and colons: a lone number, a word, an empty pair
  // or a time with pm is kept, as is a bracket that never closes. Removing a stamp between two
  // words leaves one space, but one at the start leaves the space that followed it.
  for (const auto& c : {
           Case{"00:12 Therapist: hi\n1:02:03\tPatient: ok", "Therapist: hi\nPatient: ok"},
           Case{"12:30Therapist", "12:30Therapist"},
           Case{"[00:01:02] Therapist: so (00:10) then", " Therapist: so then"},
           Case{"a (3) b [] c (Monday) [10:30 pm] d", "a (3) b [] c (Monday) [10:30 pm] d"},
           Case{"open [12:00 never closed", "open [12:00 never closed"},
       }) {
    EXPECT_EQ(strip_transcript_timestamps(c.in), c.out) << c.in;
  }
}

TEST(NotePrompt, ALongTranscriptWithoutLineBreaksIsChunkedAtWordBoundaries) {
  NotePromptInput input;
  input.template_id = "soap";
  input.tier = NotesModel::Lite;
  std::string transcript;
  // Each word carries its own number, so the first word of a chunk tells exactly where the cut was
  // made. The text has no line break to cut at.
  for (int i = 0; i < 12000; ++i) transcript += "word" + std::to_string(i) + " ";
  input.transcript = transcript;
  const auto prompt = build_note_prompt(input);
  const auto* route = std::get_if<TwoPassRoute>(&prompt.route);
  // A null pointer here means another route was chosen for the transcript, and the lines below
  // would dereference it.
  ASSERT_NE(route, nullptr);
  ASSERT_EQ(route->chunks.size(), 2u);
  // The first chunk is filled to the limit. Numbering starts at 0, so a second chunk that begins
  // with word8000 means 8000 words in the first and 4000 in the second.
  EXPECT_EQ(words(route->chunks[0]), route->chunk_words);
  EXPECT_TRUE(route->chunks[0].starts_with("word0 "));
  EXPECT_TRUE(route->chunks[1].starts_with("word8000 "));
  // The sum equals the input's word count, so no word is lost at the cut or repeated in both
  // chunks.
  EXPECT_EQ(words(route->chunks[0]) + words(route->chunks[1]), 12000u);
}

}  // namespace
}  // namespace tess
