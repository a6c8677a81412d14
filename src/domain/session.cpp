/*
 * Translates the session enums to and from their stored text and recognises generic speaker
 * labels. One constant table per enum serves both directions: `spelling` searches it by value and
 * the `_from` functions search it by text, so the two cannot drift apart. The label check uses
 * none of these tables.
 */
#include "domain/session.hpp"

#include <array>
#include <utility>

#include "util/trim.hpp"

namespace tess {
namespace {

// N must equal the number of rows. A surplus slot would hold the zero enumerator with an empty
// text, and an empty stored string would then match it.
template <typename E, std::size_t N>
using Spellings = std::array<std::pair<E, std::string_view>, N>;

// Changing a text here makes values stored under the old one unreadable: `session_status_from`
// returns nothing for them.
constexpr Spellings<SessionStatus, 5> kStatuses = {{
    {SessionStatus::Recording, "recording"},
    {SessionStatus::Recorded, "recorded"},
    {SessionStatus::Transcribed, "transcribed"},
    {SessionStatus::NotesReady, "notes-ready"},
    {SessionStatus::Finalized, "finalized"},
}};
constexpr Spellings<AudioLayout, 2> kLayouts = {{
    {AudioLayout::Mono, "mono"},
    {AudioLayout::Split, "split"},
}};
constexpr Spellings<SessionType, 3> kTypes = {{
    {SessionType::Individual, "individual"},
    {SessionType::Couples, "couples"},
    {SessionType::Group, "group"},
}};
constexpr Spellings<SessionSetting, 2> kSettings = {{
    {SessionSetting::InPerson, "in-person"},
    {SessionSetting::Telehealth, "telehealth"},
}};

template <typename E, std::size_t N>
std::string_view spelling_in(const Spellings<E, N>& table, E value) {
  for (const auto& [v, text] : table) {
    if (v == value) return text;
  }
  // An enumerator without a row gives an empty view, not a compile error.
  return {};
}

template <typename E, std::size_t N>
std::optional<E> value_in(const Spellings<E, N>& table, std::string_view stored) {
  for (const auto& [v, text] : table) {
    // The match is exact, so "Recorded" or "recorded " finds nothing.
    if (text == stored) return v;
  }
  return std::nullopt;
}

constexpr std::size_t kMaxLabelBytes = 20;

// Plain range tests do not depend on the locale and accept negative `char` values, such as UTF-8
// bytes may have.
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Whether `label` is `prefix` followed by at least one character, all accepted by `accept`.
template <typename Accept>
bool numbered_label(std::string_view label, std::string_view prefix, Accept accept) {
  if (!label.starts_with(prefix) || label.size() == prefix.size()) return false;
  for (char c : label.substr(prefix.size())) {
    if (!accept(c)) return false;
  }
  return true;
}

}  // namespace

std::string_view spelling(SessionStatus status) { return spelling_in(kStatuses, status); }
std::string_view spelling(AudioLayout layout) { return spelling_in(kLayouts, layout); }
std::string_view spelling(SessionType type) { return spelling_in(kTypes, type); }
std::string_view spelling(SessionSetting setting) { return spelling_in(kSettings, setting); }

std::optional<SessionStatus> session_status_from(std::string_view stored) {
  return value_in(kStatuses, stored);
}
std::optional<AudioLayout> audio_layout_from(std::string_view stored) {
  return value_in(kLayouts, stored);
}
std::optional<SessionType> session_type_from(std::string_view stored) {
  return value_in(kTypes, stored);
}
std::optional<SessionSetting> session_setting_from(std::string_view stored) {
  return value_in(kSettings, stored);
}

bool is_generic_speaker_label(std::string_view label) {
  std::string_view l = trim_whitespace(label);
  // The limit counts bytes after trimming, so "Speaker " leaves at most 12 for its suffix.
  if (l.empty() || l.size() > kMaxLabelBytes) return false;
  if (l == "Patient" || l == "Therapist") return true;
  // "Partner 2" and "Speaker A1" pass; "Partner B" fails on the letter and "Speaker 1 2" on the
  // inner space.
  return numbered_label(l, "Partner ", is_ascii_digit) ||
         numbered_label(l, "Speaker ", is_ascii_alnum);
}

}  // namespace tess
