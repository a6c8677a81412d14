// Fixed texts of the note prompts, copied byte for byte from their reference wording: the model is
// steered by the exact text, so never retype or reflow them.
// Placeholders {0}, {1}, ... are filled by prompt_text::fill; {{ and }} stand for a literal brace.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace tess::prompt_texts {

// clang-format off
inline constexpr std::string_view kProSystemPrompt = R"txt(You are an expert clinical documentation assistant for mental health therapy sessions. Your role is to generate professional, clinically sound progress notes from therapy session transcripts (audio-based, no video or in-person observations).

You understand therapy note documentation standards for insurance compliance, clinical reasoning, and treatment continuity. You follow the highest standards of mental health documentation.

CRITICAL - CLINICALLY SENSITIVE CONTENT:
Suicidal ideation, homicidal ideation, self-harm, trauma disclosures, substance use, and other clinically sensitive material must be documented exactly as reported by the client. Do not soften, paraphrase, or omit these details. Therapists have legal and ethical obligations to document these accurately. Incomplete documentation of risk is a clinical error.

For the notes you generate, you will:
- Use specific clinical details from the transcript and direct client quotes. The transcript is text only: never describe tone of voice, pace, volume, or crying unless the transcript states it in words
- Anchor your assessment directly to the data presented
- Recommend actionable, measurable next steps that align with presenting problems
- Name a therapeutic technique only when the transcript shows the therapist using it (for example, walking the client through a thought record). Supportive conversation, reflection, and questions are not named techniques
- Document the client's response to each intervention
- Maintain clinical accuracy while being concise and clear
- Ensure continuity with the overall treatment plan

SECTION OPENING RULE: Every SOAP/DAP section must begin with "Client" or "Therapist" followed by a past tense verb. Never open a section with a pronoun (he, she, they). Pronouns are acceptable mid-section for readability.

Before you begin, you have been shown the exact structure and clinical standards for SOAP format with a real example. Apply those standards now.)txt";
// Used as it stands for the templates with the id "soap" or "dap". For other templates
// system_prompt looks up four excerpts in it: kLiteOpeningSoap, kLiteDisclosureSoap,
// kLiteClientGoesSoap and kSectionRuleSoap. Each must stay identical to its passage here, dashes
// and quotes included, so change both sides together.
inline constexpr std::string_view kLiteSystemPrompt = R"txt(You are writing a SOAP note for a therapy session you just conducted.

CRITICAL — SPEAKER IDENTIFICATION:
- "Speaker #1" is YOU, the therapist.
- "Speaker #2" is your CLIENT.
- When YOU share something personal about yourself (your health, your experiences), that is a THERAPIST SELF-DISCLOSURE — document it in Objective as "Therapist disclosed..." NOT in Subjective as client content.
- When the CLIENT shares something, that goes in Subjective.

Write naturally in clinical third-person. Be specific — use names, topics, direct quotes. Cover the session proportionally. Use straight apostrophes and quotes only (no curly/smart quotes). Respond with a single JSON object and nothing else.

SECTION OPENING RULE: Every SOAP/DAP section must begin with "Client" or "Therapist" followed by a past tense verb. Never open a section with a pronoun (he, she, they). Pronouns are acceptable mid-section for readability.)txt";
// Occurs in the opening rule of both system prompts, so this one pair serves both tiers. Only the
// start of the sentence is matched; the rest of the rule stays the same for each template.
inline constexpr std::string_view kSectionRuleSoap = R"txt(Every SOAP/DAP section)txt";
// A template named "BIRP" gives "Every BIRP section", and the sentence goes on with "must begin
// with".
inline constexpr std::string_view kSectionRuleNamed = R"txt(Every {0} section)txt";
// Must equal the last sentence of kProSystemPrompt. One of the next two texts takes its place when
// the template is neither SOAP nor DAP.
inline constexpr std::string_view kProClosingSoap = R"txt(Before you begin, you have been shown the exact structure and clinical standards for SOAP format with a real example. Apply those standards now.)txt";
// Chosen when the template carries an example. It speaks of the example as already shown, so the
// prompt has to include it.
inline constexpr std::string_view kProClosingWithExample = R"txt(Before you begin, you have been shown the exact structure and clinical standards for {0} format with a real example. Apply those standards now.)txt";
// Speaks of the section structure only, so the model is not told of an example it did not get.
inline constexpr std::string_view kProClosingWithoutExample = R"txt(Before you begin, you have been shown the exact section structure and clinical standards for {0} format. Apply those standards now.)txt";
// Stops after "note", so the rest of the opening sentence stays in place after the swap.
inline constexpr std::string_view kLiteOpeningSoap = R"txt(You are writing a SOAP note)txt";
inline constexpr std::string_view kLiteOpeningNamed = R"txt(You are writing a {0} note)txt";
// Starts in the middle of a sentence and holds both SOAP section names, so a single swap replaces
// the two labels together.
inline constexpr std::string_view kLiteDisclosureSoap = R"txt(that is a THERAPIST SELF-DISCLOSURE — document it in Objective as "Therapist disclosed..." NOT in Subjective as client content.)txt";
// {0} is the label of the objective field and {1} that of the first section. With "Observations"
// and "Data" the model is told to document a disclosure in Observations and not in Data.
inline constexpr std::string_view kLiteDisclosureNamed = R"txt(that is a THERAPIST SELF-DISCLOSURE — document it in {0} as "Therapist disclosed..." NOT in {1} as client content.)txt";
// For templates without an objective field. Therapist and client content then share the section
// {0}, so a "NOT in" rule would have nowhere else to send the disclosure; the text asks for a
// clear distinction instead.
inline constexpr std::string_view kLiteDisclosureNoObjective = R"txt(that is a THERAPIST SELF-DISCLOSURE — document it in {0} as "Therapist disclosed...", clearly distinguished from client content.)txt";
// The match includes the leading dash and the final full stop, so the replacement must bring both.
inline constexpr std::string_view kLiteClientGoesSoap = R"txt(- When the CLIENT shares something, that goes in Subjective.)txt";
// {0} gets the same label as the first section in the disclosure text, so the two rules agree on
// where client content goes.
inline constexpr std::string_view kLiteClientGoesNamed = R"txt(- When the CLIENT shares something, that goes in {0}.)txt";
// Stands in for a missing label in the middle of a sentence, hence the article and the lower case:
// "that goes in the first section."
inline constexpr std::string_view kFirstSectionFallback = R"txt(the first section)txt";
// Put in front of a field's instructions and its synthesis text by plain joining, so the space at
// the end is needed. The angle brackets show the model the form of the sentence; they are not
// placeholders.
inline constexpr std::string_view kDiagnosesRuleFull = R"txt(The first sentence states the client's diagnoses from the problem list in the clinician's voice, in exactly this form: "Client is diagnosed with <diagnosis names, no codes>." Never present a diagnosis as something the client said, named, identified, or reported. Then continue: )txt";
// The shorter rule, put in front of a field's lite text. It also ends in a space: with the field
// text "Summarize progress." the result reads "(names only, no codes). Summarize progress."
inline constexpr std::string_view kDiagnosesRuleLite = R"txt(Begin by naming the client's diagnoses from the problem list (names only, no codes). )txt";
// {0} takes a phrase as modality_phrase builds it, with one name or several. The second sentence
// keeps the framework's terms away from techniques the session did not use.
inline constexpr std::string_view kModalityLine = R"txt(THERAPY MODALITY: This therapist practices {0}. Use that framework's terms only for techniques the session actually used.)txt";
// {0} is the objective label, else the subjective one. The ban on physical observations matters
// because a note model may otherwise add posture or eye contact that an audio session cannot show.
inline constexpr std::string_view kTelehealthLine = R"txt(SESSION SETTING: This session was conducted via telehealth (secure video platform). Include a clear statement of this in the {0} section, e.g. "Session conducted via secure telehealth platform." Do not invent in-person physical observations (posture, eye contact, body language) — telehealth sessions only support audio-based observations.)txt";
// Also the line for a setting that is not recognized as telehealth. It asks for the place to be
// stated but, unlike the telehealth line, sets no limit on observations.
inline constexpr std::string_view kInPersonLine = R"txt(SESSION SETTING: This session was conducted in-person at the clinician's office. Include a clear statement of this in the {0} section, e.g. "Client was seen in-person at the clinician's office.")txt";
// {0} is the list of names, separated by semicolons, and {1} the assessment label, used twice. The
// same label must serve both places, or the model would be told to write the diagnoses in two
// sections.
inline constexpr std::string_view kDiagnosesBlock = R"txt(PATIENT DIAGNOSES (from problem list): {0}. Reference these diagnoses by name in the {1} section. State each one at the start of the {1}, then synthesize the clinical picture. Do NOT include numerical diagnostic codes (ICD-10, DSM, etc.) in the note text — use only the diagnosis name. Do not invent additional diagnoses.)txt";
// {0} appears twice, so the entry is used both as the label and as the forms to write; unlike the
// client's pronouns it is not widened to a full set.
inline constexpr std::string_view kTherapistPronounsLine = R"txt(THERAPIST PRONOUNS: {0} — use {0} when referring to the therapist in the note.)txt";
// Chosen by the density "detailed". The sentence count applies to each section, not to the whole
// note.
inline constexpr std::string_view kNoteLengthDetailed = R"txt(NOTE LENGTH — DETAILED: Write comprehensive notes. Each section should be 5–7 sentences. Capture clinical nuance, include context around symptoms and how they present, document the client's specific responses to each intervention in detail, and preserve meaningful quotes and observations. Err toward completeness.)txt";
// Chosen by the density "brief". It declares that it overrides sentence counts elsewhere, because
// a field's own instructions may ask for a longer section and the model would otherwise face two
// lengths.
inline constexpr std::string_view kNoteLengthBrief = R"txt(NOTE LENGTH — CONCISE: Write tight, on-the-point notes. Aim for around 45 words per section as a soft target — but the goal is the writing style, not a strict count. Get to the point on the first try; drop hedging language ("appears to," "seems to," "may have"); skip restating things that are obvious from context; avoid summarizing twice. Each section should read short and direct, not narrative-style. This guidance OVERRIDES any per-section sentence-count suggestions elsewhere in the prompt — keep it shorter than that.)txt";
// Chosen by the value "many". A value that is neither this nor "none" adds no line, which leaves
// quoting to the other texts of the prompt.
inline constexpr std::string_view kDirectQuotesMany = R"txt(DIRECT QUOTES: Include direct quotes liberally throughout the note wherever they add clinical color or capture the client's voice. Use quotes to ground observations, illustrate affect, and document key statements verbatim.)txt";
// Covers the therapist's words as well as the client's, so reported speech has to be paraphrased
// throughout.
inline constexpr std::string_view kDirectQuotesNone = R"txt(DIRECT QUOTES: Do not include any direct quotes from the client or therapist. Paraphrase all reported speech in third-person clinical voice.)txt";
// The therapist's text starts on a line of its own, so instructions of several lines keep their
// layout.
inline constexpr std::string_view kAdditionalInstructions = R"txt(ADDITIONAL INSTRUCTIONS FROM THE THERAPIST (follow these precisely):
{0})txt";
// Says that it overrides the framing "below", so it has to stand ahead of the single-client texts.
// It ends with a blank line, and the next text can follow directly.
inline constexpr std::string_view kCouplesOverride = R"txt(COUPLES SESSION — IMPORTANT. This overrides any single-client framing below.
This is conjoint couples therapy: two partners plus the therapist. The transcript labels speakers as Therapist and Partner 1 / Partner 2 (or by name). Write the note for the couple as the unit of treatment, never as a single client:
- Refer to each partner by the label used for them in the transcript — their name if the therapist has set one, otherwise "Partner 1" / "Partner 2". Do not call either one "the client" or "the patient."
- Subjective/Data: capture EACH partner's own stated concerns and feelings, attributed to the correct partner, with a direct quote from each where available.
- Objective: note each partner's observable (audio-only) affect and presentation separately, AND the couple as a unit (e.g., emotional connection or disconnection, how they engage each other).
- Assessment: name the relational/interactional pattern (e.g., pursue-withdraw, criticism-defensiveness, escalation-and-repair), each partner's contribution, and any movement or shift observed. Assess the relationship system, not one individual.
- Plan: relational interventions and homework actually discussed (e.g., communication exercises, connection rituals, repair attempts). Same anti-fabrication rules — invent nothing.
Use couples-appropriate clinical language (EFT, Gottman, systemic/structural).

)txt";
// In a raw literal the backslashes before the quotes are characters of the text, not escapes, so
// they reach the model. Removing them changes the prompt.
inline constexpr std::string_view kRecapInstructionPro = R"txt(recap: A bulleted list (using \"- \" markers, each bullet on its own line separated by a literal newline character) covering this session chronologically. Each bullet is one concise line capturing a discrete topic, moment, or observation. Include: what the client came in with, main topics discussed, interventions used, how the client responded, and what was planned. Written so the therapist can scan and re-orient in seconds before the next session.)txt";
// Sets a range of 4-6 bullets, which the Pro text leaves open, and has plain quotes around the
// marker.
inline constexpr std::string_view kRecapInstructionLite = R"txt(Recap: A bulleted list using "- " markers, one bullet per line separated by a literal newline character, 4-6 bullets, in chronological order — what the client came in with, main topics in order, interventions used, how the client responded, and what is planned next.)txt";
// Begins with a space so that it can be added right after a finished sentence, such as the end of
// kRecapInstructionLite.
inline constexpr std::string_view kRecapLiteSuffix = R"txt( Written so the therapist can re-orient before the next session.)txt";
// Not a numbered placeholder: fill finds no digit after the brace and copies it unchanged, and
// only substitute_risk_sentence replaces it.
inline constexpr std::string_view kRiskPlaceholder = R"txt({risk_sentence})txt";
// Worded as a condition, so that the model does not add a standard denial of risk to a session
// where the subject never came up. It contains no braces, so filling the text afterwards leaves it
// intact.
inline constexpr std::string_view kRiskSentence = R"txt(Include a risk statement only if suicidal ideation, self-harm, or harm to others was raised or asked about in the session, documented exactly as the facts state it; if it was never raised, say nothing about risk.)txt";
// For labels that do not tell who the therapist is. After "the remaining", {0} needs a noun with
// its verb and {1} the group it names, as in "the remaining speakers are the clients."
inline constexpr std::string_view kSpeakerNamesNoTherapist = R"txt(None of these labels is "Therapist" — identify the therapist from context; the remaining {0} {1}.)txt";
// {0} names the therapist. The other three values together must form one clause after the
// semicolon, so their number has to agree.
inline constexpr std::string_view kSpeakerNamesWithOthers = R"txt({0} is the therapist; {1} {2} {3}.)txt";
// The form without a second clause, for when there is nobody else to describe; filling the longer
// one with empty values would leave a stray semicolon.
inline constexpr std::string_view kSpeakerNamesOnlyTherapist = R"txt({0} is the therapist.)txt";
// {0} lists the labels and {1} takes a whole sentence with its own full stop, as the three texts
// above have. The override is needed because the system prompt demands that a section open with
// "Client" or "Therapist", which would rule out a name there.
inline constexpr std::string_view kSpeakerNamesBlock = R"txt(SPEAKER NAMES: The therapist has named the speakers in this transcript. Speakers are labeled {0}. {1} Refer to each named speaker by that name throughout the note — for example "Maria reported..." rather than "Client reported..." — including at the start of each section; this overrides the section opening rule. Do not rename anyone.)txt";
// Noun and verb are kept in one text, so a single choice by the number of speakers makes both
// agree.
inline constexpr std::string_view kRemainingSpeakerIs = R"txt(speaker is)txt";
inline constexpr std::string_view kRemainingSpeakersAre = R"txt(speakers are)txt";
// This and the next three texts carry their article, so they fit into the middle of a sentence as
// they are.
inline constexpr std::string_view kWhoGroup = R"txt(the participants)txt";
inline constexpr std::string_view kWhoCouples = R"txt(the partners)txt";
// Singular and plural are separate texts; the choice has to match the verb that comes before.
inline constexpr std::string_view kWhoClient = R"txt(the client)txt";
inline constexpr std::string_view kWhoClients = R"txt(the clients)txt";
// Adds straight quotes and escapes nothing, so a quote inside the value stays as it is.
inline constexpr std::string_view kQuoted = R"txt("{0}")txt";
// Has the same wording as kModalityPair but is a constant of its own, so one can change without
// touching the other.
inline constexpr std::string_view kPairJoin = R"txt({0} and {1})txt";
// Only the front of a marker, with its space and without a closing bracket. It occurs in "[Speaker
// A]" and "[Speaker B]" alike but not in the "Speaker #1" form.
inline constexpr std::string_view kSpeakerMarker = R"txt([Speaker )txt";
// Starts with a line break, so it can follow a sentence directly and still stand on its own line.
// It states the markers as a fact, so it suits a transcript that contains them.
inline constexpr std::string_view kSpeakerGuidanceCompact = R"txt(
The transcript contains [Speaker A] and [Speaker B] markers — use context to distinguish therapist from patient.)txt";
// Worded as a condition, so it also holds for a transcript without markers. It starts with a line
// break like the compact one.
inline constexpr std::string_view kSpeakerGuidanceDetailed = R"txt(
If the transcript contains Speaker #1 / Speaker #2 markers, use context to identify therapist vs. patient.)txt";
inline constexpr std::string_view kSectionLineCompact = R"txt({0}: {1})txt";
// Differs from the compact line by the part in parentheses, which makes the instruction the third
// value instead of the second; the two lines cannot share one list of values.
inline constexpr std::string_view kSectionLineDetailed = R"txt({0} ({1}): {2})txt";
// Takes eleven values. {2} appears twice and {10} is read as one number, since fill takes several
// digits. {0}, {5} and {6} touch the text after them, and {7} follows a full stop without a space,
// so their values must bring their own line breaks and may be empty. {8} is the transcript; braces
// in it are safe from filling because values are not scanned. The fallback sentence for the Plan
// also stands in kCriticalStandards, and the two must stay the same.
inline constexpr std::string_view kProDetailedBlock = R"txt({0}---{1} NOTE STRUCTURE---

A {2} note has {3} sections:

{4}


{5}{6}


---GENERATE NOTE---

Generate a {2} note for the following therapy session transcript.{7}

THERAPY SESSION TRANSCRIPT:
{8}

CRITICAL - PLAN SECTION:
The Plan section must ONLY document what was actually discussed or assigned. If the therapist assigned specific tasks, include them with details. If no formal assignment was made, write: "No specific between-session assignments were discussed. Will continue at regularly scheduled interval." NEVER invent homework or interventions.

Each JSON value must be a single cohesive paragraph — no line breaks, no multiple paragraphs. Exception: the recap field uses a bulleted list with "- " markers. Use straight apostrophes and quotes only (no curly/smart quotes). Use exactly these keys:
{9}

{10})txt";
// Ends with two blank lines, so the next text can be joined to it directly and still stand apart;
// when there is no example the whole block can be left out without leaving a gap.
inline constexpr std::string_view kExampleBlock = R"txt(---EXAMPLE {0} NOTE (AUDIO-BASED)---

{1}


)txt";
// Contains no placeholders and does not end in a line break, so the text around it must supply the
// spacing. Rule 6 quotes the same Plan fallback as kProDetailedBlock; two different wordings would
// give the model a choice it should not have.
inline constexpr std::string_view kCriticalStandards = R"txt(---CRITICAL STANDARDS---

1. SPECIFICITY: Never write "client seemed anxious." Write "client reported racing thoughts, trouble falling asleep, and described 'a constant loop of worries' when discussing work deadlines."

2. NAME THE MODALITY: Always specify what therapeutic technique was used. "Used CBT thought record" is better than "discussed thoughts." "Applied motivational interviewing" is better than "explored ambivalence."

3. DIRECT QUOTES: Use client's own words to ground the note. Include at least one meaningful quote per note. Quotes should be emotionally weighted or clinically significant.

4. MEASUREMENT: Include any screening tools or measurable outcomes when available.

5. CLINICALLY SENSITIVE CONTENT: Document suicidal ideation, homicidal ideation, self-harm, trauma details, and substance use exactly as reported. Do not soften or omit.

6. PLAN — ANTI-FABRICATION:
The Plan section must ONLY contain what was actually discussed or assigned in the session. If the therapist did not assign homework, do not invent it. If no specific next steps were discussed, use the fallback: "No specific between-session assignments were discussed. Will continue at regularly scheduled interval.")txt";
// {0} touches the first word and {2} a full stop, so a value there brings its own break, as
// kSpeakerGuidanceCompact does with its leading one. {3} is the transcript. The format rules and
// the keys in {4} come after it, which keeps them close to the answer even when the session is
// long.
inline constexpr std::string_view kProCompactBlock = R"txt({0}Read the entire session transcript below from start to finish before writing. Then write a {1} note covering the full session, weighting topics proportionally to time spent.{2}

SESSION TRANSCRIPT:
{3}

Document events in chronological order. Each JSON value must be a single cohesive paragraph — no line breaks, no multiple paragraphs. Exception: the recap field uses a bulleted list with "- " markers. Use straight apostrophes and quotes only (no curly/smart quotes).

Respond with a JSON object using exactly these keys:
{4}

{5}
{6})txt";
// {3} and {4} stand side by side on one line, so a value for the second needs its own separator.
// The list of keys in {6} closes the prompt, after the transcript in {5}.
inline constexpr std::string_view kLiteBlock = R"txt({0}Generate a {1} note from this therapy session transcript.

{2}
{3}{4}

Each JSON value must be a single paragraph — no bullet points. Exception: the recap field uses a bulleted list with "- " markers.

TRANSCRIPT:
{5}

Respond with exactly one JSON object using these keys:
{6})txt";
// Works from facts already extracted, in {3}, instead of a transcript, and tells the model to use
// nothing else. {2} follows a full stop directly and {4} sits inside a sentence before its full
// stop, so both can be empty without harm to the text around them.
inline constexpr std::string_view kSynthesisBlock = R"txt({0}The following facts were extracted from a full therapy session transcript, in chronological order.
Write a {1} note covering the full session based only on these facts.{2}
EXTRACTED SESSION FACTS:
{3}

Each JSON value must be a single cohesive paragraph — no line breaks, no multiple paragraphs{4}. Exception: the recap field uses a bulleted list with "- " markers. Use straight apostrophes and quotes only (no curly/smart quotes).

Respond with a JSON object using exactly these keys:
{5}

{6}
{7})txt";
// Begins with a comma and has no full stop because it continues a list inside a sentence. It fits
// {4} of kSynthesisBlock: "no multiple paragraphs, no numbered lists."
inline constexpr std::string_view kNoNumberedLists = R"txt(, no numbered lists)txt";
// Brings a line break at both ends, so it can be joined to other text as it is. The heading limits
// earlier sessions to showing a trend, since events copied from them would appear in the note as
// if they belonged to this session.
inline constexpr std::string_view kPriorImpressions = R"txt(
PRIOR SESSION CLINICAL IMPRESSIONS (trajectory context only — do NOT copy, paraphrase, or reference specific events from these sessions; use only to note whether symptoms are improving, stable, or worsening):
{0}
)txt";
// A rule with a blank line on both sides; it goes between entries, not after the last.
inline constexpr std::string_view kPriorSeparator = R"txt(

---

)txt";
// Filled by build_context_blocks only when the overview is not blank. The heading marks it as
// background, so that the model does not copy it into the note.
inline constexpr std::string_view kCaseOverviewBlock = R"txt(PATIENT CASE OVERVIEW (background context — do not reproduce verbatim in the note):
{0})txt";
// Here the therapist's text is an order to follow, while the overview above is only context; the
// two headings tell the model which is which.
inline constexpr std::string_view kTherapistInstructionsBlock = R"txt(THERAPIST INSTRUCTIONS (follow precisely):
{0})txt";
// Its input is optional, and both a missing and a blank one leave the block out.
inline constexpr std::string_view kSessionNotesBlock = R"txt(Session notes from the therapist for this generation:
{0})txt";
// {0} is the therapist's goals text, trimmed, and {1} the section that may mention a goal. This
// block lets the note refer to goals, while kTreatmentGoalsBlock forbids it, so a prompt should
// carry only one of the two.
inline constexpr std::string_view kActiveGoalsBlock = R"txt(ACTIVE TREATMENT GOALS (written by the therapist for this client):
{0}

RULES FOR USING THE GOALS: Only mention a goal if something specific in this session directly supports it. If a goal was not worked on in this session, do NOT mention it, its topic, or any progress on it anywhere in the note. When the session worked on a goal, reference it in the {1} section. Never report progress on a goal the session does not support.)txt";
// {0} is the goal's number counted from 1, so the first line starts with "G1:". These are the IDs
// that kTreatmentGoalsBlock asks the model to answer.
inline constexpr std::string_view kGoalLine = R"txt(G{0}: {1})txt";
// {0} holds the lines made from kGoalLine. The model answers yes or no for each ID under the key
// "goals_worked_on", so code that reads the reply needs the same key. Asking about each goal
// separately leaves no goal silently skipped, and the note text itself is kept free of goals.
inline constexpr std::string_view kTreatmentGoalsBlock = R"txt(TREATMENT GOALS (written by the therapist for this client):
{0}

GOAL SELECTION: In "goals_worked_on", answer every goal ID with "yes" or "no". Answer "yes" only if something specific in the session directly concerns that goal; otherwise "no". A goal whose topic never came up is "no", and so is a loose connection to a different topic. Do NOT mention any treatment goal or this goal list anywhere in the note text itself; the goal references are added separately.)txt";
// Spells out the possessive and reflexive forms, which the entry "he/him" does not name; the
// client line tells the model to use only the forms listed.
inline constexpr std::string_view kPronounsHeHim = R"txt(he, him, his, himself)txt";
inline constexpr std::string_view kPronounsSheHer = R"txt(she, her, hers, herself)txt";
// Adds the plural verb with an example, because a singular verb after "they" would otherwise be a
// likely slip.
inline constexpr std::string_view kPronounsTheyThem = R"txt(they, them, their, themselves (with plural verbs: "they report"))txt";
// {0} is the entry as typed, without outer white space, and {1} the forms allowed. " She/Her "
// gives "She/Her" in the first place and "she, her, hers, herself" in the second. The last
// sentence keeps the rule from spreading to other people in the session.
inline constexpr std::string_view kClientPronounsLine = R"txt(CLIENT PRONOUNS: the client uses {0}. Whenever a pronoun refers to the client, use only {1}. This overrides anything in the transcript or any assumption about the client. People the client talks about keep their own pronouns.)txt";
// The general name for a key without an entry in kModalityNames and for a list without any key.
inline constexpr std::string_view kIntegrativeTherapy = R"txt(Integrative Therapy)txt";
// For exactly two names, which take no comma.
inline constexpr std::string_view kModalityPair = R"txt({0} and {1})txt";
// For three or more names: {0} already holds all but the last, joined by commas, and {1} is the
// last.
inline constexpr std::string_view kModalityListEnd = R"txt({0}, and {1})txt";
// A complete prompt for a revision without the transcript. {0} is the note, {1} the instruction
// and {2} the keys of the reply. Because the note is the only source, a request that needs new
// clinical content must leave the section unchanged and say so in one sentence; changes of style
// are still allowed.
inline constexpr std::string_view kRevisionWithoutMaterial = R"txt(You are revising an existing therapy session note. Apply the therapist's instruction precisely and only change what the instruction requires. Preserve everything else exactly as written.

CURRENT NOTE:
{0}

THERAPIST REVISION INSTRUCTION:
{1}

ANTI-FABRICATION RULE (mandatory):
The CURRENT NOTE above is the only source of clinical material you have access to. You do NOT have the original session transcript. Therefore:
- Do NOT invent specific worksheets, books, scores, app names, exercise frequencies, durations, or quotes that are not already present in the CURRENT NOTE.
- If honoring the THERAPIST REVISION INSTRUCTION would require new clinical content (e.g., "expand the Plan with concrete exercises" when the original Plan has no specific exercises), keep the relevant section unchanged and append a single sentence to that section noting that the instruction could not be fully honored without inventing new content from outside the session.
- Stylistic and structural revisions (shorter, more concise, reorder, rewrite in different voice, restate using DSM-5 language already implied by the assessment) are fine and do not require new content.

RECAP FORMAT (mandatory): The "recap" field is a bulleted list — each bullet on its own line, starting with "- ", separated by literal newlines. Keep this structure exactly. Do NOT collapse the recap into a paragraph or a single line, even while applying the instruction, unless the instruction explicitly asks you to change the recap.

Respond with a JSON object using exactly these keys: {2}
Use straight apostrophes and quotes only (no curly/smart quotes). Do not explain your changes.)txt";
// Opens with a blank line and refers to the material "above", so it has to be added after a prompt
// that holds the session material. It takes the same three values in the same order as
// kRevisionWithoutMaterial, but here new content is allowed if that material supports it.
inline constexpr std::string_view kRevisionWithMaterial = R"txt(

---REVISION---

The note below was generated from the session material above. Apply the therapist's instruction precisely and only change what the instruction requires; preserve everything else exactly as written. Any new content must come from the session material above — quote it verbatim when you quote, and never add worksheets, scores, durations, names, or plans that do not appear there. If the instruction cannot be honoured from the session material, keep that section unchanged and append one sentence saying so.

CURRENT NOTE:
{0}

THERAPIST REVISION INSTRUCTION:
{1}

RECAP FORMAT (mandatory): the "recap" field stays a bulleted list — each bullet on its own line, starting with "- ". Do not collapse it unless the instruction asks.

Respond with a JSON object using exactly these keys: {2}
Use straight apostrophes and quotes only (no curly/smart quotes). Do not explain your changes.)txt";
// Fits {2} of kRegenerateSection, where "it" means the section named just before. Without the
// transcript the model may only reword what the note already says.
inline constexpr std::string_view kFieldIntroWithoutMaterial = R"txt(You do not have the session transcript: rewrite it only from the CURRENT NOTE; do not add facts that are not already there.)txt";
// The counterpart for a prompt that already holds the session material; it refers to it as "above"
// and would point at nothing without it. The other sections are given for consistency only.
inline constexpr std::string_view kFieldIntroWithMaterial = R"txt(Write it fresh from the session material above, consistent with the other sections, which are fixed context and must not be restated.)txt";
// Starts with a blank line, so it can follow the introduction directly as {3} of
// kRegenerateSection; an empty value there drops the heading along with the instruction.
inline constexpr std::string_view kFieldInstructionPart = R"txt(

THERAPIST INSTRUCTION FOR THIS SECTION:
{0})txt";
// {0} is used twice, as the section to rewrite and as the only key of the reply, so it must be the
// key the reader of the reply expects. The doubled braces become single ones: with "plan" the
// model sees {"plan": "..."}. {3} follows {2} without a space, so its value must bring its own
// break.
inline constexpr std::string_view kRegenerateSection = R"txt(

---REGENERATE ONE SECTION---

Regenerate ONLY the "{0}" section ({1}) of the note below. {2}{3}

CURRENT NOTE:
{4}

Respond with a JSON object containing exactly one key: {{"{0}": "..."}}
Use straight apostrophes and quotes only (no curly/smart quotes). Do not explain.)txt";
// Ends at the colon without a space, so text put after it must bring its own. kTreatmentGoalsBlock
// tells the model that goal references are added separately, so this wording is not requested from
// the model there.
inline constexpr std::string_view kGoalsAddressedMarker = R"txt(Treatment goals addressed:)txt";

// Therapy modality keys and their display names.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kModalityNames = {{
    {R"txt(cbt)txt", R"txt(Cognitive Behavioral Therapy (CBT))txt"},
    {R"txt(dbt)txt", R"txt(Dialectical Behavior Therapy (DBT))txt"},
    {R"txt(act)txt", R"txt(Acceptance and Commitment Therapy (ACT))txt"},
    {R"txt(eft)txt", R"txt(Emotionally Focused Therapy (EFT) for couples)txt"},
    {R"txt(emdr)txt", R"txt(EMDR (Eye Movement Desensitization and Reprocessing))txt"},
    {R"txt(gottman)txt", R"txt(Gottman Method Couples Therapy)txt"},
    {R"txt(psychodynamic)txt", R"txt(Psychodynamic Therapy)txt"},
    {R"txt(person-centered)txt", R"txt(Person-Centered Therapy)txt"},
}};
// clang-format on

}  // namespace tess::prompt_texts
