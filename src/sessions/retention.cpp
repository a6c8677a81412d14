// How long recordings and transcripts live: the two retention settings, their defaults for new
// and for older installations, and the maintenance passes that run over the sessions at start.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "lib/log.hpp"
#include "sessions/internal.hpp"
#include "sessions/sessions.hpp"

namespace tess {
namespace {

// Retention settings live as text in the config store, and an absent value is kept distinct from a
// stored one. The getters answer the delete defaults without writing them, while the onboarding
// and legacy passes share one helper that fills only what is absent, so whichever runs first
// decides a setting. The legacy pass therefore has to run before anything else fills the settings
// of an older installation. The sweep acts on the stored transcript policy alone, and the turns
// backfill is independent of both settings. Errors travel up as text through std::expected, and
// each step stops at the first one.
constexpr std::string_view kAudioDefault = "delete_after_note";
constexpr std::string_view kTranscriptDefault = "delete_after_finalized";
constexpr std::string_view kKeepForever = "keep_forever";
constexpr std::string_view kAfter30Days = "delete_after_30_days";
constexpr std::array<std::string_view, 3> kTranscriptPolicies = {kKeepForever, kTranscriptDefault,
                                                                 kAfter30Days};

// Stores `policy` under `key` when it is one of `accepted` exactly (case-sensitive, untrimmed);
// otherwise `refusal` with the text and nothing is stored.
std::expected<void, std::string> store_policy(AppDb& db, std::string_view key,
                                              std::span<const std::string_view> accepted,
                                              std::string_view policy, std::string_view refusal) {
  if (std::find(accepted.begin(), accepted.end(), policy) == accepted.end()) {
    // fmt::runtime is needed because the format text arrives as a parameter, and fmt otherwise
    // demands one known at compile time. The refusal must hold at most one {} placeholder, since
    // policy is the only argument.
    return std::unexpected(fmt::format(fmt::runtime(refusal), policy));
  }
  return set_config_value(db, key, policy);
}

// Stores `value` under `key` when the key has no value yet; whether it did.
std::expected<bool, std::string> store_if_unset(AppDb& db, std::string_view key,
                                                std::string_view value) {
  auto current = get_config_value(db, key);
  if (!current) return std::unexpected(std::move(current.error()));
  // Tests presence, not content: any value already there is kept, even one that matches no known
  // policy.
  if (*current) return false;
  if (auto stored = set_config_value(db, key, value); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return true;
}

// Both settings filled where unset, audio first; a failure leaves what was written before it.
std::expected<RetentionWrites, std::string> store_defaults_if_unset(AppDb& db,
                                                                    std::string_view audio,
                                                                    std::string_view transcript) {
  auto audio_written = store_if_unset(db, kAudioRetentionKey, audio);
  // Returning here leaves the transcript setting untouched. A repeat after a failure at the second
  // setting finds audio present, reports false for it and goes on to the transcript.
  if (!audio_written) return std::unexpected(std::move(audio_written.error()));
  auto transcript_written = store_if_unset(db, kTranscriptRetentionKey, transcript);
  if (!transcript_written) return std::unexpected(std::move(transcript_written.error()));
  return RetentionWrites{*audio_written, *transcript_written};
}

std::expected<std::int64_t, std::string> count_sessions(AppDb& db) {
  static constexpr std::string_view kSql = R"sql(SELECT COUNT(*) FROM sessions;)sql";
  return db.with([&](SqlConnection& c) { return c.query_one<std::int64_t>(kSql); });
}

// Whether the installation already held data before the retention settings existed.
std::expected<bool, std::string> installation_has_data(AppDb& db) {
  auto onboarded = get_config_value(db, "onboarding_complete");
  if (!onboarded) return std::unexpected(std::move(onboarded.error()));
  // An unset flag is an empty optional, which compares unequal to "1" and falls through to the
  // count. Completed onboarding with 0 sessions still counts as existing data.
  if (*onboarded == "1") return true;
  auto sessions = count_sessions(db);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  return *sessions > 0;
}

std::expected<std::string, std::string> thirty_days_ago(AppDb& db) {
  // SQLite computes the cutoff in UTC as "YYYY-MM-DD HH:MM:SS", the stored form of recorded_at, so
  // comparing as text follows time order. At 2026-03-31 12:00:00 the result is 2026-03-01
  // 12:00:00.
  static constexpr std::string_view kSql = R"sql(SELECT datetime('now', '-30 days');)sql";
  return db.with([&](SqlConnection& c) { return c.query_one<std::string>(kSql); });
}

// ---- Turns backfill ----------------------------------------------------------------------------

struct FlatTranscript {
  std::string id;
  std::string transcript;
};

std::expected<std::vector<FlatTranscript>, std::string> transcripts_without_turns(
    SqlConnection& c) {
  static constexpr std::string_view kSql = R"sql(
SELECT id, transcript FROM sessions WHERE transcript IS NOT NULL AND transcript_turns IS NULL;)sql";
  return c.query_map(kSql, [](const SqlStatement& s) {
    // The positions follow the SELECT list, 0 for id and 1 for transcript; the WHERE clause keeps
    // a NULL transcript from reaching the string read.
    return FlatTranscript{s.get<std::string>(0), s.get<std::string>(1)};
  });
}

std::expected<std::int64_t, std::string> store_backfilled_turns(SqlConnection& c,
                                                                std::string_view id,
                                                                std::string_view turns_json) {
  static constexpr std::string_view kSql =
      R"sql(UPDATE sessions SET transcript_turns = ?1 WHERE id = ?2;)sql";
  return c.execute(kSql, turns_json, id);
}

}  // namespace

std::expected<std::string, std::string> get_audio_retention_policy(AppDb& db) {
  auto value = get_config_value(db, kAudioRetentionKey);
  if (!value) return std::unexpected(std::move(value.error()));
  // The fallback is answered but not stored, so the setting still reads as unset to the passes
  // that fill it.
  return value->value_or(std::string(kAudioDefault));
}

std::expected<std::string, std::string> get_transcript_retention_policy(AppDb& db) {
  auto value = get_config_value(db, kTranscriptRetentionKey);
  if (!value) return std::unexpected(std::move(value.error()));
  return value->value_or(std::string(kTranscriptDefault));
}

std::expected<void, std::string> set_transcript_retention_policy(AppDb& db,
                                                                 std::string_view policy) {
  return store_policy(db, kTranscriptRetentionKey, kTranscriptPolicies, policy,
                      "Invalid transcript retention policy: {}");
}

// Stored as given: a value the deleters do not know deletes nothing, which keeps the recordings.
std::expected<void, std::string> set_audio_retention_policy(AppDb& db, std::string_view policy) {
  return set_config_value(db, kAudioRetentionKey, policy);
}

std::expected<RetentionWrites, std::string> apply_onboarding_retention_defaults(AppDb& db) {
  return store_defaults_if_unset(db, kAudioDefault, kTranscriptDefault);
}

std::expected<RetentionWrites, std::string> pin_legacy_retention_defaults(AppDb& db) {
  auto audio = get_config_value(db, kAudioRetentionKey);
  if (!audio) return std::unexpected(std::move(audio.error()));
  auto transcript = get_config_value(db, kTranscriptRetentionKey);
  if (!transcript) return std::unexpected(std::move(transcript.error()));
  // With both settings present there is nothing to pin, which spares the look for existing data.
  if (*audio && *transcript) return RetentionWrites{};
  auto existing = installation_has_data(db);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // A new installation is left unset rather than pinned, so the getters keep answering the delete
  // defaults until onboarding stores them.
  if (!*existing) return RetentionWrites{};
  // With audio already at "delete_after_note" and the transcript unset, only the transcript
  // becomes "keep_forever" and the result is {false, true}.
  return store_defaults_if_unset(db, kKeepForever, kKeepForever);
}

std::expected<std::int64_t, std::string> sweep_transcript_retention(AppDb& db) {
  auto policy = get_config_value(db, kTranscriptRetentionKey);
  if (!policy) return std::unexpected(std::move(policy.error()));
  // An unset policy also differs from the 30-day text, so nothing is purged unless that policy was
  // explicitly stored.
  if (*policy != kAfter30Days) return 0;
  auto cutoff = thirty_days_ago(db);
  if (!cutoff) return std::unexpected(std::move(cutoff.error()));
  return purge_old_transcripts(db, *cutoff);
}

std::expected<std::int64_t, std::string> backfill_transcript_turns(AppDb& db) {
  // The read and all updates share one hold of the database lock, so no other user of the AppDb
  // can change a transcript between its parsing and the storing of its turns. The helpers take the
  // connection because the lock is already held here.
  return db.with([&](SqlConnection& c) -> std::expected<std::int64_t, std::string> {
    auto rows = transcripts_without_turns(c);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::int64_t written = 0;
    for (const auto& row : *rows) {
      const auto turns = parse_transcript_turns(row.transcript);
      auto stored = store_backfilled_turns(c, row.id, turns_json_text(turns));
      // A failure ends the pass without a count. Rows still lacking turns match the query again on
      // the next run, so the pass can be repeated.
      if (!stored) return std::unexpected(std::move(stored.error()));
      // Adds the changed-row count of the update, so a row that no longer matched its id would add
      // 0.
      written += *stored;
    }
    return written;
  });
}

}  // namespace tess
