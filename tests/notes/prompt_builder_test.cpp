/*
 * Checks how build_note_prompt turns a note request into a prompt: which route it picks, how a
 * long transcript is split, and what ends up in the system message, the user message and the
 * answer schema. Each test starts from base_input, changes the fields it is about, builds the
 * prompt and inspects the alternative held by the route variant. Many expected texts are assembled
 * from the same text helpers that notes/prompt.hpp offers, so those checks pin order, conditions
 * and separators rather than the wording inside a part. The size limits and chunk budgets, in
 * contrast, are written out as plain numbers.
 */
#include <gtest/gtest.h>

#include <limits>

#include "notes/prompt.hpp"

namespace tess {
namespace {

using Strings = std::vector<std::string>;

// Builds one line of exactly n words with single spaces between them and none at the ends, so n =
// 3 gives "w w w". The size tests rely on this exact count to sit right on or just above a limit.
std::string words_line(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "w" : " w";
  return s;
}

// Puts the separator only between parts. Empty parts are not skipped, so an expected text must
// list just the parts that should be present.
std::string join(const Strings& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i)
    out += (i ? std::string(separator) : "") + parts[i];
  return out;
}

// The two-line transcript is far below the word limit of either tier, so a test that leaves the
// transcript and the token counts alone does not reach the two-pass route. The density and quote
// values set here are ones that add no text to the system message; a test that wants those parts
// has to override them.
NotePromptInput base_input(NotesModel tier = NotesModel::Pro, std::string template_id = "soap") {
  NotePromptInput in;
  in.tier = tier;
  in.template_id = std::move(template_id);
  in.transcript = "Therapist: How was the week?\nClient: Long.";
  in.note_density = "standard";
  in.note_quotes = "some";
  return in;
}

// The quotation marks in the first section have to be escaped in JSON, so comparisons against
// current_note_json also cover a note that cannot be pasted in unescaped.
CurrentNote stored_note() {
  return CurrentNote{"Client said \"fine\".", "Therapist asked.", "Stable.", "Continue.", "- one"};
}

// The names are looked up by variant index, so their order must match the order of the
// alternatives in NoteRoute. Reordering or adding an alternative there requires the same change
// here.
const char* route_name(const NoteRoute& route) {
  constexpr const char* kNames[] = {"single-pass", "two-pass", "revision", "field"};
  return kNames[route.index()];
}

// Limits are inclusive: the single pass still holds at 10000 words for Lite and 15000 for Pro, and
// one word more switches to two passes. With token counts the two numbers are taken together: Lite
// accepts 10000 + 8064 = 18064 and switches at 18065, Pro accepts 20000 + 6256 = 26256 and
// switches at 26257.
TEST(NotePromptSize, TwoPassesStartAboveTheTierLimits) {
  struct Case {
    NotesModel tier;
    std::optional<TokenCounts> counts;
    std::size_t words;
    bool two_pass;
  };
  // The largest 64-bit value makes a plain sum wrap: kMax + 5 would become 4 and look like a tiny
  // session. Both positions are tried, so neither operand may be the one that goes unchecked.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {NotesModel::Lite, std::nullopt, 10000, false},
      {NotesModel::Lite, std::nullopt, 10001, true},
      {NotesModel::Pro, std::nullopt, 15000, false},
      {NotesModel::Pro, std::nullopt, 15001, true},
      {NotesModel::Lite, TokenCounts{10000, 8064}, 10, false},
      {NotesModel::Lite, TokenCounts{10000, 8065}, 10, true},
      {NotesModel::Pro, TokenCounts{20000, 6256}, 10, false},
      {NotesModel::Pro, TokenCounts{20000, 6257}, 10, true},
      {NotesModel::Lite, TokenCounts{100, 100}, 20000, false},  // counted tokens outrank words
      {NotesModel::Pro, TokenCounts{kMax, 5}, 10, true},        // no wrap-around
      {NotesModel::Pro, TokenCounts{5, kMax}, 10, true},
  };
  for (const auto& c : cases) {
    NotePromptInput in = base_input(c.tier);
    in.token_counts = c.counts;
    in.transcript = words_line(c.words);
    NotePrompt prompt = build_note_prompt(in);
    // The word count comes from the transcript even in the rows where token counts decide the
    // route.
    EXPECT_EQ(prompt.word_count, c.words);
    EXPECT_EQ(std::holds_alternative<TwoPassRoute>(prompt.route), c.two_pass)
        << c.words << " words, tier " << static_cast<int>(c.tier);
    // The counts are handed through unchanged, including their absence.
    EXPECT_EQ(prompt.token_counts, c.counts);
  }
}

// With token counts, the session is divided into as many parts as the tokens require and the word
// budget is the rounded-up share: 36000 words in 3 parts give 12000, and 10001 words in 2 parts
// give 5001. Without counts the tier default applies, 8000 words for Lite and 12000 for Pro. The
// row with no lines shows the lower bound: tokens alone still select two passes, the budget is 1
// rather than 0, and there are no chunks.
TEST(NotePromptSize, ChunkBudgetFollowsTokensOrTheTierDefault) {
  struct Case {
    NotesModel tier;
    std::optional<TokenCounts> counts;
    std::size_t lines;
    std::size_t words_per_line;
    std::uint64_t chunk_words;
    std::size_t chunks;
  };
  const Case cases[] = {
      {NotesModel::Pro, TokenCounts{50000, 0}, 36, 1000, 12000, 3},  // ceil(50000 / 23360.4) = 3
      {NotesModel::Lite, TokenCounts{16000, 5000}, 1, 10001, 5001, 2},  // one line, cut at words
      {NotesModel::Lite, TokenCounts{0, 30000}, 0, 0, 1, 0},
      {NotesModel::Lite, std::nullopt, 11, 1000, 8000, 2},
      {NotesModel::Pro, std::nullopt, 16, 1000, 12000, 2},
  };
  for (const auto& c : cases) {
    NotePromptInput in = base_input(c.tier);
    in.token_counts = c.counts;
    // Equal lines make the packing easy to follow: 11 lines of 1000 words with a budget of 8000
    // give one chunk of 8 lines and one of 3.
    Strings lines(c.lines, words_line(c.words_per_line));
    in.transcript = join(lines, "\n");
    NotePrompt prompt = build_note_prompt(in);
    const auto* route = std::get_if<TwoPassRoute>(&prompt.route);
    // Stops the test when another route was chosen, because the pointer is dereferenced right
    // after.
    ASSERT_NE(route, nullptr) << c.chunk_words;
    EXPECT_EQ(route->chunk_words, c.chunk_words);
    EXPECT_EQ(route->chunks.size(), c.chunks) << c.chunk_words;
  }
}

// Lines are trimmed, blank ones dropped, and the rest packed greedily without reordering. The
// first line has 5000 words and adding the next 4000 would exceed 8000, so a new chunk starts;
// 4000 + 1000 + 1 = 5001 words then fit together. Within a chunk the lines are joined by a single
// line feed, whatever line endings came in.
TEST(NotePromptChunks, WholeLinesArePackedInOrder) {
  NotePromptInput in = base_input(NotesModel::Lite);
  // The final one-word line matters: it raises the total to 10001 words, one above the Lite limit,
  // without which there would be no chunks to look at.
  in.transcript = "  " + words_line(5000) + " \r\n\n" + words_line(4000) + "\r\n   \n" +
                  words_line(1000) + "\nlast";
  NotePrompt prompt = build_note_prompt(in);
  const auto& route = std::get<TwoPassRoute>(prompt.route);
  ASSERT_EQ(route.chunk_words, 8000u);
  EXPECT_EQ(route.chunks,
            (Strings{words_line(5000), words_line(4000) + "\n" + words_line(1000) + "\nlast"}));
  EXPECT_FALSE(route.cached_extractions.has_value());

  // A transcript without line breaks is cut at word boundaries into chunks of the budget.
  NotePromptInput one = base_input(NotesModel::Pro);
  one.transcript = words_line(20000);
  EXPECT_EQ(std::get<TwoPassRoute>(build_note_prompt(one).route).chunks,
            (Strings{words_line(12000), words_line(8000)}));
}

// Facts already extracted make the chunks unnecessary, so the route carries the facts and leaves
// the chunk list empty. Prior notes and context blocks travel with the route either way, since a
// two-pass session has its context kept as separate blocks instead of a finished user message.
TEST(NotePromptChunks, CachedExtractionsReplaceTheChunks) {
  NotePromptInput in = base_input(NotesModel::Lite);
  // The lines add up to 10001 words, just over the Lite limit, and do not fit into one 8000-word
  // chunk together. That is why the second half of the test expects two chunks.
  in.transcript = words_line(6000) + "\n" + words_line(4001);
  in.prior_notes = {"earlier"};
  in.case_overview = "Overview";
  in.cached_extractions = "- fact";
  auto route = std::get<TwoPassRoute>(build_note_prompt(in).route);
  EXPECT_TRUE(route.chunks.empty());
  EXPECT_EQ(route.cached_extractions, "- fact");
  EXPECT_EQ(route.prior_notes, Strings{"earlier"});
  EXPECT_EQ(route.context_blocks, build_context_blocks("Overview", "", std::nullopt));

  in.cached_extractions = "";
  route = std::get<TwoPassRoute>(build_note_prompt(in).route);
  EXPECT_EQ(route.chunks.size(), 2u);
  EXPECT_FALSE(route.cached_extractions.has_value());
}

// The order of precedence is field, revision, two-pass, single-pass. The field route needs a known
// field id and a note with content; a revision needs such a note and a non-blank instruction. A
// long transcript does not override either of them, it only removes the session material from
// their user message, unless cached facts can stand in for it.
TEST(NotePromptRoute, FirstMatchingRouteWins) {
  struct Case {
    const char* name;
    std::optional<std::string> field_id;
    std::optional<CurrentNote> note;
    std::optional<std::string> pre_prompt;
    bool long_session;
    std::optional<std::string> cached;
    const char* route;
    std::string user_start;  // empty: not checked
  };
  // Only the fifth section has text. Such a note does not count as an existing one, so the row
  // using it falls past both field and revision although it has a field id and an instruction.
  CurrentNote recap_only{"", "", "", "", "- recap"};
  const Case cases[] = {
      {"field beats revision", "plan", stored_note(), "shorter", false, {}, "field", "---SOAP"},
      {"field without material",
       "plan",
       stored_note(),
       {},
       true,
       {},
       "field",
       "\n\n---REGENERATE ONE SECTION---"},
      {"recap alone is no note", "plan", recap_only, "shorter", false, {}, "single-pass", ""},
      {"unknown field is ignored",
       "nope",
       stored_note(),
       "shorter",
       false,
       {},
       "revision",
       "---SOAP"},
      {"blank instruction", {}, stored_note(), "   ", false, {}, "single-pass", "---SOAP"},
      {"revision without material",
       {},
       stored_note(),
       "shorter",
       true,
       {},
       "revision",
       "You are revising an existing therapy session note."},
      {"revision on cached facts",
       {},
       stored_note(),
       "shorter",
       true,
       "- fact",
       "revision",
       "The following facts were extracted"},
      {"long session", "plan", std::nullopt, "shorter", true, {}, "two-pass", ""},
      {"plain", {}, std::nullopt, {}, false, {}, "single-pass", "---SOAP NOTE STRUCTURE---"},
  };
  for (const auto& c : cases) {
    NotePromptInput in = base_input();
    in.field_id = c.field_id;
    in.existing_note = c.note;
    in.pre_prompt = c.pre_prompt;
    in.cached_extractions = c.cached;
    // The input uses the Pro tier, so 15001 words is the smallest session that counts as long.
    if (c.long_session) in.transcript = words_line(15001);
    NotePrompt prompt = build_note_prompt(in);
    EXPECT_STREQ(route_name(prompt.route), c.route) << c.name;
    std::string user;
    std::visit(
        [&](const auto& r) {
          // The test for the member happens at compile time for each alternative. A route without
          // a user message leaves the string empty, which still satisfies the rows that check no
          // beginning.
          if constexpr (requires { r.user; }) user = r.user;
        },
        prompt.route);
    EXPECT_TRUE(user.starts_with(c.user_start)) << c.name << ": " << user.substr(0, 80);
    // The generation's instruction is a context block only of a whole-note first draft.
    bool session_notes = std::holds_alternative<SinglePassRoute>(prompt.route) && c.pre_prompt &&
                         c.pre_prompt->find_first_not_of(' ') != std::string::npos;
    // Comparing two booleans checks absence as well as presence. Only the recap row expects the
    // block, because there the instruction "shorter" has no note to revise and becomes guidance
    // for a first draft; in the field and revision rows the instruction must not show up a second
    // time as context.
    EXPECT_EQ(user.find("Session notes from the therapist") != std::string::npos, session_notes)
        << c.name;
  }
}

// Pins the complete order of the system message, with a blank line between parts. The first half
// fills every optional input, the second leaves them blank to show which parts remain. Goals are
// trimmed before use, so "  Sleep better\n" is expected as "Sleep better", while custom
// instructions are handed on with their outer spaces.
TEST(NotePromptSystem, PartsComeInFixedOrderUnderTheirConditions) {
  const NoteTemplate& soap = template_by_id("soap");
  NotePromptInput in = base_input();
  in.modality = "cbt";
  in.session_setting = "telehealth";
  in.diagnoses = {"Major depressive disorder", "Insomnia"};
  in.treatment_goals = "  Sleep better\n";
  in.client_pronouns = "she/her";
  in.therapist_pronouns = "they/them";
  in.note_density = "brief";
  in.note_quotes = "none";
  in.custom_instructions = " Keep it short ";
  NotePrompt full = build_note_prompt(in);
  EXPECT_EQ(
      full.base_system,
      join({system_prompt(soap, NotesModel::Pro), modality_line(modality_phrase("cbt")),
            session_setting_line("telehealth", soap), diagnoses_block(in.diagnoses, soap),
            active_goals_block("Sleep better", "Assessment"), *client_pronouns_line("she/her"),
            therapist_pronouns_line("they/them"), *note_length_text("brief"),
            *direct_quotes_text("none"), additional_instructions(" Keep it short ")},
           "\n\n"));
  // Without speaker names there is nothing to append, so both system texts are equal.
  EXPECT_EQ(full.system, full.base_system);

  // Inputs holding only white space count as missing, so goals, client pronouns and custom
  // instructions add no part and no stray separator. The modality and session setting lines
  // remain, the former with its general fallback phrase.
  NotePromptInput bare = base_input(NotesModel::Lite, "dap");
  bare.custom_instructions = " \n ";
  bare.therapist_pronouns = "";
  bare.client_pronouns = "  ";
  bare.treatment_goals = "   ";
  NotePrompt minimal = build_note_prompt(bare);
  const NoteTemplate& dap = template_by_id("dap");
  EXPECT_EQ(minimal.base_system,
            join({system_prompt(dap, NotesModel::Lite), modality_line("Integrative Therapy"),
                  session_setting_line("", dap), therapist_pronouns_line("")},
                 "\n\n"));
  EXPECT_FALSE(minimal.client_pronouns_line.has_value());
  // Unlike the client line, the therapist line is written whatever the input holds, which leaves
  // two gaps in the sentence. The literal keeps the double spaces on purpose of an exact match.
  EXPECT_NE(minimal.base_system.find("THERAPIST PRONOUNS:  — use  when referring"),
            std::string::npos);
}

// Generic labels such as "Therapist" or "Speaker A", and turns without a speaker, produce no
// block. Real names produce one, and it is appended to system only; base_system stays free of
// names, so code that needs the message without them can use that field.
TEST(NotePromptSystem, SpeakerNamesGoOnlyIntoTheFullSystemMessage) {
  NotePromptInput in = base_input();
  in.turn_speakers = {"Therapist", "Speaker A", std::nullopt};
  NotePrompt generic = build_note_prompt(in);
  EXPECT_FALSE(generic.speaker_names_block.has_value());
  EXPECT_EQ(generic.system, generic.base_system);

  in.turn_speakers = {"Dr. Lee", "Maria"};
  NotePrompt named = build_note_prompt(in);
  ASSERT_TRUE(named.speaker_names_block.has_value());
  EXPECT_EQ(*named.speaker_names_block, *speaker_names_block(in.turn_speakers, ""));
  EXPECT_EQ(named.system, named.base_system + "\n\n" + *named.speaker_names_block);
}

// Runs both tiers because each has its own transcript block, while the order around it is the
// same. The pronoun line is repeated at the very end of the user message, in addition to its place
// in the system message.
TEST(NotePromptUser, SinglePassIsContextThenRequestThenPronouns) {
  for (NotesModel tier : {NotesModel::Pro, NotesModel::Lite}) {
    NotePromptInput in = base_input(tier, "birp");
    in.case_overview = "Overview";
    in.custom_instructions = "Rules";
    in.pre_prompt = "Focus on sleep";
    in.client_pronouns = "he/him";
    NotePrompt prompt = build_note_prompt(in);
    const NoteTemplate& birp = template_by_id("birp");
    std::string request = tier == NotesModel::Pro ? pro_transcript_block(birp, in.transcript, "")
                                                  : lite_transcript_block(birp, in.transcript, "");
    Strings parts = build_context_blocks("Overview", "Rules", std::string("Focus on sleep"));
    parts.push_back(request);
    parts.push_back(*client_pronouns_line("he/him"));
    EXPECT_EQ(std::get<SinglePassRoute>(prompt.route).user, join(parts, "\n\n"));
    EXPECT_EQ(prompt.answer_schema, template_answer_schema(birp));
  }

  // An empty transcript is not rejected. It goes through the single pass with zero words, and the
  // transcript heading is simply followed by line breaks.
  NotePromptInput empty = base_input();
  empty.transcript = "";
  NotePrompt prompt = build_note_prompt(empty);
  EXPECT_EQ(prompt.word_count, 0u);
  EXPECT_NE(std::get<SinglePassRoute>(prompt.route).user.find("THERAPY SESSION TRANSCRIPT:\n\n\n"),
            std::string::npos);
}

// The user message runs from session material through a REVISION divider to the current note and
// then the instruction. When the session is too long to include, it starts directly with the
// revising text.
TEST(NotePromptUser, RevisionQuotesTheNoteAfterTheSessionMaterial) {
  NotePromptInput in = base_input();
  in.existing_note = stored_note();
  in.pre_prompt = "  shorter please ";
  const NoteTemplate& soap = template_by_id("soap");
  std::string note_json = current_note_json(soap, stored_note());

  auto revision = std::get<RevisionRoute>(build_note_prompt(in).route);
  EXPECT_TRUE(revision.with_session_material);
  EXPECT_TRUE(revision.user.starts_with(pro_transcript_block(soap, in.transcript, "") +
                                        "\n\n---REVISION---\n\n"));
  // The instruction is quoted as entered, with its outer spaces, even though a blank one would not
  // have led to this route.
  EXPECT_NE(revision.user.find("CURRENT NOTE:\n" + note_json +
                               "\n\nTHERAPIST REVISION INSTRUCTION:\n  shorter please \n\n"),
            std::string::npos);

  in.case_overview = "Overview";
  in.custom_instructions = "Rules";
  revision = std::get<RevisionRoute>(build_note_prompt(in).route);
  // The third argument stays absent because the instruction appears in its own section of a
  // revision. Passing it here would expect it twice.
  Strings context = build_context_blocks("Overview", "Rules", std::nullopt);
  EXPECT_TRUE(revision.user.starts_with(join(context, "\n\n") + "\n\n---SOAP NOTE STRUCTURE---"));

  // One word over the Pro limit and no cached facts, so the material is left out. The context
  // blocks go with it: the case overview set above must no longer be found in the message.
  in.transcript = words_line(15001);
  NotePrompt alone = build_note_prompt(in);
  revision = std::get<RevisionRoute>(alone.route);
  EXPECT_FALSE(revision.with_session_material);
  EXPECT_TRUE(revision.user.starts_with("You are revising an existing therapy session note."));
  EXPECT_EQ(revision.user.find("PATIENT CASE OVERVIEW"), std::string::npos);
  EXPECT_NE(revision.user.find("using exactly these keys: " + example_json_skeleton(soap) + "\n"),
            std::string::npos);
  EXPECT_EQ(alone.answer_schema, template_answer_schema(soap));
}

// The first half has no session material, since the transcript is over the limit, and therefore
// tells the model to rewrite only from the current note. The second half shortens the transcript,
// and the same request then asks for fresh text from the material.
TEST(NotePromptUser, FieldRegenerationAsksForOneKey) {
  NotePromptInput in = base_input();
  in.existing_note = stored_note();
  in.field_id = "plan";
  in.transcript = words_line(15001);
  in.client_pronouns = "ze/zir";
  NotePrompt alone = build_note_prompt(in);
  const auto& field = std::get<FieldRoute>(alone.route);
  EXPECT_EQ(field.field_id, "plan");
  // The leading line breaks are the separator that normally follows the session material; it is
  // kept when there is no material before it.
  EXPECT_TRUE(field.user.starts_with(
      "\n\n---REGENERATE ONE SECTION---\n\nRegenerate ONLY the \"plan\" section (Plan) of the note "
      "below. You do not have the session transcript: rewrite it only from the CURRENT NOTE; do "
      "not add facts that are not already there.\n\nCURRENT NOTE:\n" +
      current_note_json(template_by_id("soap"), stored_note())));
  EXPECT_NE(field.user.find(R"(exactly one key: {"plan": "..."})"), std::string::npos);
  EXPECT_TRUE(field.user.ends_with("Do not explain.\n\n" + *client_pronouns_line("ze/zir")));
  // The schema covers the requested section only, in line with the one key demanded in the text.
  EXPECT_EQ(alone.answer_schema, section_answer_schema("plan"));

  in.transcript = "T: hi";
  in.pre_prompt = " add the date ";
  in.custom_instructions = "Rules";
  auto with_material = std::get<FieldRoute>(build_note_prompt(in).route);
  // Only the custom instructions are set, so the first context block is the only one. The
  // instruction of this generation is not among the blocks; it is quoted untrimmed under its own
  // heading further down.
  EXPECT_TRUE(
      with_material.user.starts_with(build_context_blocks("", "Rules", std::nullopt)[0] + "\n\n" +
                                     pro_transcript_block(template_by_id("soap"), "T: hi", "") +
                                     "\n\n---REGENERATE ONE SECTION---"));
  EXPECT_NE(
      with_material.user.find("(Plan) of the note below. Write it fresh from the session "
                              "material above, consistent with the other sections, which are "
                              "fixed context and must not be restated.\n\nTHERAPIST "
                              "INSTRUCTION FOR THIS SECTION:\n add the date \n\nCURRENT NOTE:"),
      std::string::npos);
}

// Goals take one of two forms. With inline selection a whole-note request lists them as G1, G2 and
// so on and adds "goals_worked_on" to the schema, tied to the goal section, or to the assessment
// where the template is soap. Without it they are quoted as active goals and nothing is selected.
// Regenerating one field with inline selection shows no goals block; only when that field is the
// goal section is its earlier goals sentence carried over.
TEST(NotePromptGoals, SelectionCarriedSentenceAndActiveGoals) {
  struct Case {
    const char* name;
    const char* template_id;
    bool inline_selection;
    std::optional<std::string> field_id;
    std::string goals;
    std::string block;  // expected goals block in the system message, empty for none
    std::optional<std::string> selection_field;
    std::optional<std::string> carried;
  };
  // The carried sentence has to be cut out of surrounding text: the sentence before it and the
  // trailing spaces must both disappear from the result.
  std::string goal_text = "Client worked on sleep. Treatment goals addressed: Sleep; Anxiety.  ";
  const Case cases[] = {
      {"inline on girp",
       "girp",
       true,
       {},
       "1. Sleep\n2. Anxiety",
       treatment_goals_block(Strings{"Sleep", "Anxiety"}),
       "goal",
       {}},
      {"inline on soap uses the assessment field",
       "soap",
       true,
       {},
       "Sleep; Anxiety",
       treatment_goals_block(Strings{"Sleep", "Anxiety"}),
       "assessment",
       {}},
      {"inline, nothing left after cleaning", "girp", true, {}, " - \n*", "", {}, {}},
      {"inline goal field keeps its sentence",
       "girp",
       true,
       "goal",
       "1. Sleep\n2. Anxiety",
       "",
       {},
       "Treatment goals addressed: Sleep; Anxiety."},
      {"inline other field carries nothing", "girp", true, "plan", "1. Sleep", "", {}, {}},
      {"active goals on girp",
       "girp",
       false,
       {},
       " Sleep ",
       active_goals_block("Sleep", "Goal"),
       {},
       {}},
      {"active goals on soap",
       "soap",
       false,
       "plan",
       "Sleep",
       active_goals_block("Sleep", "Assessment"),
       {},
       {}},
      {"no goals", "girp", true, {}, "  \n ", "", {}, {}},
  };
  for (const auto& c : cases) {
    NotePromptInput in = base_input(NotesModel::Lite, c.template_id);
    in.inline_goal_selection = c.inline_selection;
    in.treatment_goals = c.goals;
    in.field_id = c.field_id;
    // No instruction is set, so the note alone does not cause a revision. Rows with a field id
    // take the field route, the others the single pass.
    in.existing_note = CurrentNote{goal_text, "O", "A", "P", "R"};
    NotePrompt prompt = build_note_prompt(in);
    // This fragment occurs in both kinds of goals block, since the active one begins with "ACTIVE
    // TREATMENT GOALS (written by". One search can therefore prove that neither is present.
    bool has_block = prompt.base_system.find("TREATMENT GOALS (written by") != std::string::npos;
    EXPECT_EQ(has_block, !c.block.empty()) << c.name;
    if (!c.block.empty()) {
      EXPECT_NE(prompt.base_system.find(c.block), std::string::npos) << c.name;
    }
    // Must hold before the selection is dereferenced below.
    ASSERT_EQ(prompt.goal_selection.has_value(), c.selection_field.has_value()) << c.name;
    const Json& properties = prompt.answer_schema["properties"];
    EXPECT_EQ(properties.contains("goals_worked_on"), c.selection_field.has_value()) << c.name;
    if (c.selection_field) {
      EXPECT_EQ(prompt.goal_selection->field_id, *c.selection_field);
      EXPECT_EQ(prompt.goal_selection->goals, (Strings{"Sleep", "Anxiety"}));
      // The keys are numbered by position in the cleaned list, so two goals require exactly G1 and
      // G2.
      EXPECT_EQ(properties["goals_worked_on"]["required"], Json({"G1", "G2"}));
    }
    EXPECT_EQ(prompt.carried_goals_sentence.has_value(), c.carried.has_value()) << c.name;
    if (c.carried) {
      EXPECT_EQ(prompt.carried_goals_sentence->field_id, *c.field_id);
      EXPECT_EQ(prompt.carried_goals_sentence->sentence, *c.carried);
    }
    if (c.field_id && std::holds_alternative<FieldRoute>(prompt.route)) {
      EXPECT_EQ(prompt.answer_schema, section_answer_schema(*c.field_id)) << c.name;
    }
  }
}

// An unknown template id resolves to the first built-in template, and the prompt reports the
// resolved id. Diagnoses on birp give a derived template whose response section carries the
// diagnoses rule; soap has no derived template for the same input.
TEST(NotePromptTemplate, FallBackAndDiagnosesRuleReachOnlyTheRequestBlock) {
  NotePromptInput unknown = base_input();
  unknown.template_id = "unknown";
  NotePrompt soap = build_note_prompt(unknown);
  EXPECT_EQ(soap.template_id, "soap");
  // Compares addresses, not contents: note_template has to point at the built-in entry itself,
  // also when a derived template exists.
  EXPECT_EQ(soap.note_template, &builtin_note_templates()[0]);

  NotePromptInput in = base_input(NotesModel::Pro, "birp");
  in.diagnoses = {"Insomnia"};
  NotePrompt birp = build_note_prompt(in);
  ASSERT_TRUE(birp.derived_template.has_value());
  EXPECT_EQ(birp.note_template, &template_by_id("birp"));
  EXPECT_EQ(*birp.derived_template, *apply_diagnoses_rule(template_by_id("birp"), true));
  std::string user = std::get<SinglePassRoute>(birp.route).user;
  EXPECT_NE(user.find("\nresponse: " + std::string(prompt_texts::kDiagnosesRuleFull)),
            std::string::npos);
  // The rule belongs to the request block, so the system message must still come from the
  // unchanged template.
  EXPECT_EQ(birp.base_system.find(prompt_texts::kDiagnosesRuleFull), std::string::npos);

  in.template_id = "soap";
  EXPECT_FALSE(build_note_prompt(in).derived_template.has_value());
}

}  // namespace
}  // namespace tess
