// The speaker names block of the system message and the request blocks of the user message.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "domain/session.hpp"
#include "notes/prompt.hpp"
#include "notes/prompt/internal.hpp"
#include "notes/prompt/text_util.hpp"

namespace tess {

namespace {

using prompt_text::fill;
using prompt_text::join;
using prompt_text::upper;
namespace texts = prompt_texts;

// Picks which of a field's texts section_lines takes and how the lines are laid out. The two Pro
// forms follow the template's style, while Lite and Synthesis serve both styles.
enum class LineForm { ProCompact, ProDetailed, Lite, Synthesis };

// Empty for every other session type. The request blocks pass the result on unconditionally, so
// one block text serves couples and everyone else.
std::string_view couples_text(std::string_view session_type) {
  return session_type_from(session_type) == SessionType::Couples ? couples_override
                                                                : std::string_view();
}

std::string quote(std::string_view text) {
  return fill(texts::kQuoted, {text});
}

// "a", "a" and "b", "a", "b" and "c" — each item quoted, no comma before "and".
std::string quote_list(std::span<const std::string> items) {
  // Without this return an empty list would reach quoted.back(), which is undefined on an empty
  // vector.
  if (items.empty()) return {};
  std::vector<std::string> quoted;
  for (const auto& item : items) quoted.push_back(quote(item));
  if (quoted.size() == 1) return quoted.front();
  // The last item is taken out before the join so that commas fall only between the earlier ones:
  // for a, b and c the join covers a and b, and c becomes the second part of the pair.
  std::string last = std::move(quoted.back());
  quoted.pop_back();
  return fill(texts::kPairJoin, {join(quoted, ", "), last});
}

// Compares the whole label, ignoring ASCII case: "Therapist" matches, "Therapist Anna" does not.
bool is_therapist_word(std::string_view label) {
  constexpr std::array<std::string_view, 5> kWords = {"provider", "therapist", "clinician",
                                                      "counselor", "counsellor"};
  std::string lower = prompt_text::ascii_lower(label);
  return std::find(kWords.begin(), kWords.end(), lower) != kWords.end();
}

// The therapist among the labels: a label that says so, or the one name beside generic
// client labels.
std::optional<std::string> therapist_label(const std::vector<std::string>& distinct,
                                           const std::vector<std::string>& named) {
  // Runs before the rule about names, so a label such as "Clinician" wins even when other speakers
  // are named. With several matches the first in the list is taken.
  for (const auto& label : distinct) {
    if (is_therapist_word(label)) return label;
  }
  // Two or more names give no hint which of them is the therapist, so none is chosen.
  if (named.size() != 1) return std::nullopt;
  // "Anna" with "Patient", or with "Partner A" and "Partner B", makes Anna the therapist; "Anna"
  // with "Speaker 2" does not, since that speaker could be anyone. A name that is the only label
  // also passes and is taken as the therapist.
  bool rest_are_clients = std::all_of(distinct.begin(), distinct.end(), [&](const std::string& l) {
    return l == named.front() || l == "Patient" || (l.size() >= 8 && l.starts_with("Partner "));
  });
  if (rest_are_clients) return named.front();
  return std::nullopt;
}

// The head count matters only for sessions that are neither group nor couples.
std::string_view who(std::string_view session_type, bool single_person) {
  const auto type = session_type_from(session_type);
  if (type == SessionType::Group) return texts::kWhoGroup;
  if (type == SessionType::Couples) return texts::kWhoCouples;
  return single_person ? texts::kWhoClient : texts::kWhoClients;
}

std::string section_count_word(std::size_t count) {
  constexpr std::array<std::string_view, 5> kWords = {"two", "three", "four", "five", "six"};
  // The bounds keep the index inside the array: 2 reads entry 0 and 6 reads entry 4. Counts of 0,
  // 1 or above 6 are written in digits.
  if (count >= 2 && count <= 6) return std::string(kWords[count - 2]);
  return std::to_string(count);
}

// Must count by the same test that section_lines filters by, or the number stated in the detailed
// prompt would differ from the sections listed there.
std::size_t model_field_count(const NoteTemplate& note_template) {
  return static_cast<std::size_t>(
      std::count_if(note_template.fields.begin(), note_template.fields.end(),
                    [](const Field& f) { return f.fill == FieldFill::Model; }));
}

// Writes one entry per model-filled field, in template order; fields filled in another way are
// left out of the request.
std::string section_lines(const NoteTemplate& note_template, LineForm form) {
  std::vector<std::string> lines;
  for (const auto& f : note_template.fields) {
    if (f.fill != FieldFill::Model) continue;
    switch (form) {
      case LineForm::ProCompact:
        lines.push_back(fill(texts::kSectionLineCompact, {f.id, f.instructions}));
        break;
      case LineForm::ProDetailed:
        lines.push_back(
            fill(texts::kSectionLineDetailed,
                 {upper(f.label), upper(prompt_text::first_character(f.label)), f.instructions}));
        break;
      case LineForm::Lite:
        // Names the section by its label where the compact Pro and synthesis lines use the id, and
        // falls back to the general instructions when the field has no lite text.
        lines.push_back(
            fill(texts::kSectionLineCompact, {f.label, f.lite.value_or(f.instructions)}));
        break;
      case LineForm::Synthesis:
        // The risk substitution is applied after the fallback, so it also covers general
        // instructions used in place of a synthesis text.
        lines.push_back(
            fill(texts::kSectionLineCompact,
                 {f.id, substitute_risk_sentence(f.synthesis.value_or(f.instructions))}));
        break;
    }
  }
  return join(lines, form == LineForm::ProDetailed ? "\n\n" : "\n");
}

// Explains the speaker marker only when the transcript contains it; otherwise the result is empty
// and the prompt doesn't mention it.
std::string_view speaker_marker_guidance(std::string_view transcript, NoteStyle style) {
  if (transcript.find(texts::kSpeakerMarker) == std::string_view::npos) return {};
  return style == NoteStyle::Detailed ? texts::kSpeakerGuidanceDetailed
                                      : texts::kSpeakerGuidanceCompact;
}

}  // namespace

// Collects the distinct labels, gives up if none is a real name, then words the middle part by
// whether therapist_label can tell who the therapist is.
std::optional<std::string> speaker_names_block(std::span<const std::optional<std::string>> speakers,
                                               std::string_view session_type) {
  std::vector<std::string> distinct;
  for (const auto& speaker : speakers) {
    if (!speaker) continue;
    std::string_view label = prompt_text::trim(*speaker);
    // Labels are compared after trimming but with case kept, so "Anna " repeats "Anna" while
    // "anna" counts as new. Order of first appearance is kept.
    if (label.empty() || std::find(distinct.begin(), distinct.end(), label) != distinct.end()) {
      continue;
    }
    distinct.emplace_back(label);
  }
  // Generic labels are dropped only for this test; they stay in distinct and are still listed in
  // the block.
  std::vector<std::string> named;
  std::copy_if(distinct.begin(), distinct.end(), std::back_inserter(named),
               [](const std::string& l) { return !is_generic_speaker_label(l); });
  if (named.empty()) return std::nullopt;

  std::string middle;
  if (auto therapist = therapist_label(distinct, named)) {
    std::vector<std::string> others;
    std::copy_if(distinct.begin(), distinct.end(), std::back_inserter(others),
                 [&](const std::string& l) { return l != *therapist; });
    if (others.empty()) {
      middle = fill(texts::kSpeakerNamesOnlyTherapist, {quote(*therapist)});
    } else {
      middle = fill(texts::kSpeakerNamesWithOthers,
                    {quote(*therapist), quote_list(others), others.size() == 1 ? "is" : "are",
                     who(session_type, others.size() == 1)});
    }
  } else {
    // At least two labels exist here, because a lone name would have been taken as the therapist.
    // With exactly two, one speaker remains beside the therapist, hence the singular wording.
    bool two = distinct.size() == 2;
    middle = fill(
        texts::kSpeakerNamesNoTherapist,
        {two ? texts::kRemainingSpeakerIs : texts::kRemainingSpeakersAre, who(session_type, two)});
  }
  return fill(texts::kSpeakerNamesBlock, {quote_list(distinct), middle});
}

// Compact templates return early with the short layout; the section count, the example and the
// critical standards appear only in the detailed one.
std::string pro_transcript_block(const NoteTemplate& note_template, std::string_view transcript,
                                 std::string_view session_type) {
  const std::string& name = note_template.name;
  std::string skeleton = example_json_skeleton(note_template);
  std::string_view guidance = speaker_marker_guidance(transcript, note_template.style);
  if (note_template.style == NoteStyle::Compact) {
    return fill(texts::kProCompactBlock,
                {couples_text(session_type), name, guidance, transcript, skeleton,
                 section_lines(note_template, LineForm::ProCompact), recap_instruction_pro});
  }
  // The example is optional, and its heading goes with it when the template has none.
  std::string example = note_template.example
                            ? fill(texts::kExampleBlock, {upper(name), *note_template.example})
                            : std::string();
  return fill(texts::kProDetailedBlock,
              {couples_text(session_type), upper(name), name,
               section_count_word(model_field_count(note_template)),
               section_lines(note_template, LineForm::ProDetailed), example,
               texts::kCriticalStandards, guidance, transcript, skeleton, recap_instruction_pro});
}

std::string lite_transcript_block(const NoteTemplate& note_template, std::string_view transcript,
                                  std::string_view session_type) {
  // Both styles share one layout here; the style decides only whether the recap suffix is added.
  bool detailed = note_template.style == NoteStyle::Detailed;
  return fill(
      texts::kLiteBlock,
      {couples_text(session_type), note_template.name, section_lines(note_template, LineForm::Lite),
       recap_instruction_lite, detailed ? recap_lite_suffix : std::string_view(), transcript,
       example_json_skeleton(note_template)});
}

// Stands in for the transcript blocks when a long session has cached extractions: the facts take
// the transcript's place, and this is the one request block that includes prior notes.
std::string synthesis_block(const NoteTemplate& note_template, std::string_view facts,
                            std::span<const std::string> prior_notes,
                            std::string_view session_type) {
  // With no prior notes the whole passage is left out, so no lead-in stands without content.
  std::string prior = prior_notes.empty() ? std::string()
                                          : fill(texts::kPriorImpressions,
                                                 {join(prior_notes, texts::kPriorSeparator)});
  bool detailed = note_template.style == NoteStyle::Detailed;
  // Uses the Pro recap instruction for either tier, since the builder turns to this block before
  // it looks at the tier.
  return fill(texts::kSynthesisBlock,
              {couples_text(session_type), note_template.name, prior, facts,
               detailed ? texts::kNoNumberedLists : std::string_view(),
               example_json_skeleton(note_template),
               section_lines(note_template, LineForm::Synthesis), recap_instruction_pro});
}

}  // namespace tess
