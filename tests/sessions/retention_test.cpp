/*
 * Checks how long recordings and transcripts are kept, and how sessions cut off by a crash are
 * cleaned up. The first tests cover the stored policies, their defaults and the pinning for older
 * installations. Then each cleaning pass runs alone on rows and files prepared for it, mostly
 * twice, as a second run must find nothing to do. The last tests run all passes together, where
 * the order matters: crash sweep, pinning, transcript retention, then backfill. Passes share the
 * sessions and app_config tables, so one can change what the next one finds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/assembly.hpp"
#include "audio_io/audio_io.hpp"
#include "recording/recording.hpp"
#include "recording/session_recording.hpp"
#include "recording/recording_manager.hpp"
#include "sessions/sessions.hpp"
#include "sessions/sessions_fixture.hpp"
#include "support/audio_fixtures.hpp"

namespace tess::testing {
namespace {

// Policies are read and written straight in the configuration table, so a test can store values
// that the commands would refuse.
class RetentionTest : public SessionsTest {
 protected:
  // An unset key gives nullopt. A failed read gives nullopt too, but has failed the test by then.
  std::optional<std::string> setting(std::string_view key) {
    auto value = get_config_value(*db, key);
    EXPECT_TRUE(value.has_value()) << value.error();
    return value ? *value : std::nullopt;
  }

  void set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(set_config_value(*db, key, value).has_value());
  }

  // A session in the given status with a transcript, recorded `days` days ago.
  Session noted(const std::string& status, int days, const std::string& transcript = "T: x") {
    Session s = create();
    // Fills the columns the sweep has to clear together with note_plan, which it must keep. For 31
    // days the modifier becomes "-31 days", counted by SQLite from the current time.
    exec(
        "UPDATE sessions SET status = ?2, transcript = ?3, transcript_turns = '[]', "
        "note_extractions = '{}', note_plan = 'Plan', recorded_at = datetime('now', ?4) "
        "WHERE id = ?1;",
        s.id, status, transcript, "-" + std::to_string(days) + " days");
    // This record was read before the update, so only its id is of use; load the row again for its
    // values.
    return s;
  }
};

TEST_F(RetentionTest, PolicyCommandsReadDefaultsAndStoreOnlyTheValuesTheyKnow) {
  // Nothing is stored yet, so the answers are the built-in defaults.
  EXPECT_EQ(t.call("cmd_get_audio_retention_policy").value, "delete_after_note");
  EXPECT_EQ(t.call("cmd_get_transcript_retention_policy").value, "delete_after_finalized");

  const auto stored = [&](const std::string& setter, const std::string& getter,
                          const std::string& policy) {
    // The local name hides the fixture's set() inside this lambda. The value goes through the
    // setter command and is read back through the getter, so the pair is tested together.
    Answer set = t.call(setter, {{"policy", policy}});
    ASSERT_TRUE(set.ok) << set.value;
    EXPECT_TRUE(set.value.is_null());
    EXPECT_EQ(t.call(getter).value, policy);
  };
  // The transcript setting takes its three values exactly; another letter case, blanks, the
  // audio setting's values and unknown words are refused and the stored value stays.
  for (const std::string policy : {"keep_forever", "delete_after_finalized", "delete_after_30_days"}) {
    stored("cmd_set_transcript_retention_policy", "cmd_get_transcript_retention_policy", policy);
  }
  for (const std::string& policy :
       {std::string("Keep_Forever"), std::string(" keep_forever"), std::string("keep_forever "),
        std::string(), std::string("forever"), std::string("delete_after_note")}) {
    Answer refused = t.call("cmd_set_transcript_retention_policy", {{"policy", policy}});
    EXPECT_FALSE(refused.ok) << policy;
    EXPECT_EQ(refused.value, "Invalid transcript retention policy: " + policy);
  }
  // The last value accepted in the first loop. None of the six refusals replaced it.
  EXPECT_EQ(setting("transcript_retention_policy"), "delete_after_30_days");

  // The audio setting stores any text unchanged, its three values and others alike.
  for (const std::string policy : {"keep_forever", "delete_after_transcription",
                                   "delete_after_note", "Keep_Forever", " keep_forever", "",
                                   "delete_after_30_days", "whenever"}) {
    SCOPED_TRACE(policy);
    // Unlike the transcript setter, this one refuses nothing: an empty text and unknown words are
    // stored and answered as they came.
    stored("cmd_set_audio_retention_policy", "cmd_get_audio_retention_policy", policy);
  }

  // The getters answer stored values unchecked.
  set("audio_retention_policy", "whenever");
  set("transcript_retention_policy", "odd");
  EXPECT_EQ(t.call("cmd_get_audio_retention_policy").value, "whenever");
  EXPECT_EQ(t.call("cmd_get_transcript_retention_policy").value, "odd");

  { db->lock()->poison(); }
  // A poisoned lock stays poisoned, so this part has to come last in the test. The braces above
  // let go of the lock at once; otherwise the commands would wait for it.
  for (const std::string name :
       {"cmd_get_audio_retention_policy", "cmd_get_transcript_retention_policy"}) {
    EXPECT_EQ(t.call(name).value, "poisoned lock: another task failed inside");
  }
  EXPECT_EQ(t.call("cmd_set_audio_retention_policy", {{"policy", "keep_forever"}}).value,
            "poisoned lock: another task failed inside");
}

// The result tells which of the two settings was written, not which value is in force.
TEST_F(RetentionTest, OnboardingWritesOnlyTheDefaultsThatAreUnset) {
  auto first = apply_onboarding_retention_defaults(*db);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(first->audio);
  EXPECT_TRUE(first->transcript);
  EXPECT_EQ(setting("audio_retention_policy"), "delete_after_note");
  EXPECT_EQ(setting("transcript_retention_policy"), "delete_after_finalized");

  set("audio_retention_policy", "keep_forever");
  // Only the transcript setting is taken away, so the second run has one value to respect and one
  // to fill in.
  ASSERT_TRUE(delete_config_value(*db, "transcript_retention_policy").has_value());
  auto second = apply_onboarding_retention_defaults(*db);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->audio);
  EXPECT_TRUE(second->transcript);
  // A choice already made outlives onboarding, though it differs from the default.
  EXPECT_EQ(setting("audio_retention_policy"), "keep_forever");
}

// An installation counts as an older one if onboarding was finished or any session exists. Such
// users never chose a policy, so whatever is unset is fixed to keep_forever before the deleting
// defaults can apply to them.
TEST_F(RetentionTest, LegacyInstallationsArePinnedToKeepForeverOnce) {
  struct Case {
    std::string name;
    bool onboarded;
    bool has_session;
    std::optional<std::string> audio_before;
    bool pins_audio;
    bool pins_transcript;
  };
  // The last row shows that the two settings are handled apart: the audio choice stays and only
  // the transcript setting is pinned.
  const std::vector<Case> cases = {
      {"brand new", false, false, std::nullopt, false, false},
      {"onboarded", true, false, std::nullopt, true, true},
      {"has a session", false, true, std::nullopt, true, true},
      {"audio already chosen", false, true, "delete_after_transcription", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied for each case, because either one alone can make the installation
    // look used.
    exec("DELETE FROM sessions;");
    exec("DELETE FROM app_config;");
    if (c.onboarded) set("onboarding_complete", "1");
    if (c.has_session) create();
    if (c.audio_before) set("audio_retention_policy", *c.audio_before);

    auto pinned = pin_legacy_retention_defaults(*db);
    ASSERT_TRUE(pinned.has_value()) << pinned.error();
    EXPECT_EQ(pinned->audio, c.pins_audio);
    EXPECT_EQ(pinned->transcript, c.pins_transcript);
    // If nothing was pinned, the setting must be what it was before the pass, which can also mean
    // unset.
    EXPECT_EQ(setting("audio_retention_policy"),
              c.pins_audio ? std::optional<std::string>("keep_forever") : c.audio_before);
    EXPECT_EQ(setting("transcript_retention_policy"),
              c.pins_transcript ? std::optional<std::string>("keep_forever") : std::nullopt);

    // Nothing is left to pin: the settings are stored by now or, for the new installation, the
    // pass still has no reason to act.
    auto again = pin_legacy_retention_defaults(*db);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->audio || again->transcript);
  }
  // Onboarding not finished is any value but exactly "1".
  exec("DELETE FROM app_config;");
  exec("DELETE FROM sessions;");
  set("onboarding_complete", "true");
  auto pinned = pin_legacy_retention_defaults(*db);
  ASSERT_TRUE(pinned.has_value());
  // "true" is not "1" and no session exists, so this counts as a new installation.
  EXPECT_FALSE(pinned->audio || pinned->transcript);
}

// Three conditions have to meet before a transcript goes: the 30-day policy, a note status and an
// age above 30 days. Four sessions miss or meet them in different ways.
TEST_F(RetentionTest, ThirtyDaySweepClearsOldNotedTranscriptsOnly) {
  Session finalized_old = noted("finalized", 31);
  Session ready_old = noted("notes-ready", 31);
  Session transcribed_old = noted("transcribed", 40);
  // The ages 29 and 31 leave a day on either side of the limit, so the time the test takes cannot
  // tip the result.
  Session finalized_recent = noted("finalized", 29);

  // The empty optional comes first, while no policy is stored. The default and the other two
  // values must leave this pass idle, even for a finalized session of 31 days.
  for (const std::optional<std::string>& policy :
       {std::optional<std::string>(), std::optional<std::string>("keep_forever"),
        std::optional<std::string>("delete_after_finalized")}) {
    if (policy) set("transcript_retention_policy", *policy);
    auto swept = sweep_transcript_retention(*db);
    ASSERT_TRUE(swept.has_value()) << swept.error();
    EXPECT_EQ(*swept, 0);
  }
  EXPECT_TRUE(column(finalized_old.id, "transcript").has_value());

  set("transcript_retention_policy", "delete_after_30_days");
  auto swept = sweep_transcript_retention(*db);
  ASSERT_TRUE(swept.has_value()) << swept.error();
  // The two noted sessions of 31 days. The one of 40 days has no note yet, so its transcript is
  // still needed.
  EXPECT_EQ(*swept, 2);
  for (const auto* s : {&finalized_old, &ready_old}) {
    Session after = load(s->id);
    EXPECT_FALSE(after.transcript.has_value());
    EXPECT_FALSE(after.transcript_turns.has_value());
    // The extractions were made from the transcript and go with it, while the note and the status
    // stay.
    EXPECT_FALSE(after.note_extractions.has_value());
    EXPECT_EQ(after.note_plan, "Plan");
    EXPECT_EQ(after.status, s->id == finalized_old.id ? "finalized" : "notes-ready");
  }
  for (const auto* s : {&transcribed_old, &finalized_recent}) {
    EXPECT_EQ(column(s->id, "transcript"), "T: x");
    EXPECT_EQ(column(s->id, "transcript_turns"), "[]");
  }
}

TEST_F(RetentionTest, BackfillGivesTurnsOnceAndLeavesOtherRowsAlone) {
  Session two = create();
  Session blank = create();
  Session has_turns = create();
  Session none = create();
  // The old stamp shows whether the backfill touches updated_at; filling in a derived column must
  // not make the session look edited.
  exec("UPDATE sessions SET transcript = ?2, updated_at = '2000-01-01 00:00:00' WHERE id = ?1;",
       two.id, "Therapist: Hi\r\nClient: Hello\nPatient: Fine");
  exec("UPDATE sessions SET transcript = ' \n\t\n' WHERE id = ?1;", blank.id);
  exec("UPDATE sessions SET transcript = 'x', transcript_turns = 'kept' WHERE id = ?1;",
       has_turns.id);

  auto filled = backfill_transcript_turns(*db);
  ASSERT_TRUE(filled.has_value()) << filled.error();
  // The session with text and the blank one. The row that has turns and the row without a
  // transcript are not counted.
  EXPECT_EQ(*filled, 2);
  // Both kinds of line end split turns and leave no \r behind. "Therapist" and "Patient" are taken
  // as speakers; "Client" is not, so its line keeps the whole text and gets a null speaker.
  EXPECT_EQ(column(two.id, "transcript_turns"),
            R"([{"speaker":"Therapist","text":"Hi"},{"speaker":null,"text":"Client: Hello"},)"
            R"({"speaker":"Patient","text":"Fine"}])");
  EXPECT_EQ(column(two.id, "updated_at"), "2000-01-01 00:00:00");
  // A blank transcript gets an empty list and not NULL, so that the next run does not pick the row
  // again.
  EXPECT_EQ(column(blank.id, "transcript_turns"), "[]");
  // The stored turns are not even checked for being valid JSON; having any value is enough.
  EXPECT_EQ(column(has_turns.id, "transcript_turns"), "kept");
  EXPECT_FALSE(column(none.id, "transcript_turns").has_value());

  auto again = backfill_transcript_turns(*db);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0);
}

// ---- Crashed recordings --------------------------------------------------------------------

class CrashedRecordingTest : public RetentionTest {
 protected:
  // The recordings folder is made here so that tests can put files into it before any recording
  // was ever made.
  void SetUp() override {
    RetentionTest::SetUp();
    recordings = t.data_dir() / "recordings";
    std::filesystem::create_directories(recordings);
  }

  // A created session keeps the status 'recording', which is just how a crash leaves it; the
  // transcript is whatever had been written until then.
  Session stuck(const std::optional<std::string>& transcript) {
    Session s = create();
    if (transcript) exec("UPDATE sessions SET transcript = ?2 WHERE id = ?1;", s.id, *transcript);
    return s;
  }

  // A recording that a crash cut off: written, never finalized.
  void unfinished_wav(const std::filesystem::path& path, std::uint32_t rate, double seconds) {
    // The writer goes out of scope without finalize(), as when the process dies, so the file keeps
    // the header of an unfinished recording.
    auto writer = WavWriter::create(path, rate, 1);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    ASSERT_TRUE(writer->write(tones(rate, seconds, {440.0})).has_value());
  }
  // A sealed recording that a crash cut off: its chunks written, its final chunk never.
  void unfinished_sealed(const std::filesystem::path& path, std::uint32_t rate, double seconds) {
    // The app's own key is used, because the sweep has to open the file again with that key.
    const AudioKey key = load_encryption_key(t.data_dir()).value();
    auto writer = AudioFileWriter::create(path, rate, 1, sealed_audio_sinks(key));
    ASSERT_TRUE(writer.has_value()) << writer.error();
    const auto samples = tones(rate, seconds, {440.0});
    // Samples are handed over in blocks of 10 ms, as a live recording would: 480 at 48000 Hz. The
    // last block may be shorter.
    for (std::size_t i = 0; i < samples.size(); i += rate / 100) {
      const auto n = std::min<std::size_t>(rate / 100, samples.size() - i);
      ASSERT_TRUE(writer->write(std::span(samples).subspan(i, n)).has_value());
    }
  }
  void unfinished_m4a(const std::filesystem::path& path, std::uint32_t rate, double seconds) {
    // Two channels, with a tone for each, so the rescue is tested on a stereo file as well.
    auto writer = M4aWriter::create(path, rate, 2);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    ASSERT_TRUE(writer->write(tones(rate, seconds, {440.0, 660.0})).has_value());
  }

  std::filesystem::path recordings;
};

TEST_F(CrashedRecordingTest, SweepKeepsRecordingsRescuesTranscriptsDeletesTheRest) {
  Session wav = stuck(std::nullopt);
  unfinished_wav(recordings / (wav.id + ".wav"), 16000, 2.5);
  // This session has both audio and a partial transcript. The recording wins: the session is kept
  // for transcription and its text stays as it was.
  Session m4a = stuck("Therapist: partial");
  unfinished_m4a(recordings / (m4a.id + ".m4a"), 48000, 3.2);
  Session already_encrypted = stuck(std::nullopt);
  const auto encrypted_path = recordings / (already_encrypted.id + ".wav");
  {
    // Finished and encrypted, but its row was never marked. The sweep has to accept it without
    // encrypting it a second time.
    WavWriter writer = WavWriter::create(encrypted_path, 8000, 1).value();
    ASSERT_TRUE(writer.write(tones(8000, 1.5, {300.0})).has_value());
    ASSERT_TRUE(writer.finalize().has_value());
    ASSERT_TRUE(encrypt_audio_file(encrypted_path, load_encryption_key(t.data_dir()).value()));
  }
  Session rescued = stuck("Therapist: Hello\nPatient: Hi");
  Session blank = stuck(" \t\n\r\n ");
  Session empty = stuck(std::nullopt);
  Session not_audio = stuck(std::nullopt);
  write_bytes(recordings / (not_audio.id + ".m4a"), "not audio at all");
  Session empty_file = stuck(std::nullopt);
  write_bytes(recordings / (empty_file.id + ".wav"), "");
  Session sealed = stuck(std::nullopt);
  unfinished_sealed(recordings / (sealed.id + ".m4a"), 48000, 2.7);
  // Cut off before its first whole chunk: sealed, but with no audio in it.
  Session sealed_empty = stuck(std::nullopt);
  // 0.2 s is less than the one second a chunk needs, so nothing that can be decrypted reached the
  // disk.
  unfinished_sealed(recordings / (sealed_empty.id + ".m4a"), 48000, 0.2);
  Session finished = create();
  exec("UPDATE sessions SET status = 'recorded' WHERE id = ?1;", finished.id);

  auto swept = sweep_crashed_recordings(*db, t.data_dir());
  ASSERT_TRUE(swept.has_value()) << swept.error();
  // Kept are wav, m4a, the encrypted one and the sealed one; rescued is the one with text and no
  // file. Deleted are blank, empty, not_audio, empty_file and sealed_empty. The finished session
  // is in none of the counts.
  EXPECT_EQ(swept->kept, 4);
  EXPECT_EQ(swept->rescued, 1);
  EXPECT_EQ(swept->deleted, 5);

  struct Kept {
    const Session* session;
    std::string file;
    // The range is needed for this case only: 3.2 s may decode to less, which rounds to 2 or 3.
    // The other rows expect one exact value.
    std::int64_t min_duration;  // an unfinished AAC file decodes up to its last whole fragment
    std::int64_t max_duration;
    std::int64_t rate;
  };
  // Durations are rounded: 2.5 s is kept as 3, 1.5 s as 2; the sealed recording's last whole
  // second ends at 2 s (the one in progress is lost), with the encoder's priming 2.02 s.
  for (const auto& k :
       {Kept{&wav, wav.id + ".wav", 3, 3, 16000}, Kept{&m4a, m4a.id + ".m4a", 2, 3, 48000},
        Kept{&already_encrypted, already_encrypted.id + ".wav", 2, 2, 8000},
        Kept{&sealed, sealed.id + ".m4a", 2, 2, 48000}}) {
    SCOPED_TRACE(k.file);
    Session after = load(k.session->id);
    EXPECT_EQ(after.status, "recorded");
    // The stored path is relative to the data folder and uses a forward slash.
    EXPECT_EQ(after.audio_path, "recordings/" + k.file);
    EXPECT_EQ(after.audio_layout, "mono");
    ASSERT_TRUE(after.duration_sec.has_value());
    EXPECT_GE(*after.duration_sec, k.min_duration);
    EXPECT_LE(*after.duration_sec, k.max_duration);
    EXPECT_EQ(after.sample_rate, k.rate);
    EXPECT_FALSE(after.times_explicit);
    // The unfinished WAV and M4A files were plain on disk, so the sweep has to encrypt them as
    // part of keeping them.
    EXPECT_TRUE(is_encrypted_audio_file(recordings / k.file));
    // Still readable for transcription.
    auto audio = load_recording_mono(recordings / k.file, [&](const std::filesystem::path& dir) {
      // The key is loaded through a callback that gets the folder, so the reader asks for it only
      // when it has to.
      return load_encryption_key(dir);
    });
    ASSERT_TRUE(audio.has_value()) << audio.error();
    EXPECT_GT(audio->samples.size(), 0u);
  }
  // Keeping the audio must not cost the text that was already there.
  EXPECT_EQ(load(m4a.id).transcript, "Therapist: partial");
  // The sealed recording was closed after its last whole chunk: it now reads as complete.
  auto closed = open_encrypted_audio(recordings / (sealed.id + ".m4a"),
                                     load_encryption_key(t.data_dir()).value());
  ASSERT_TRUE(closed.has_value()) << closed.error();
  EXPECT_TRUE(closed->integrity.complete) << closed->integrity.problem;

  // With text but no usable audio the session skips 'recorded', since nothing could be transcribed
  // again.
  EXPECT_EQ(load(rescued.id).status, "transcribed");
  EXPECT_EQ(load(rescued.id).transcript, "Therapist: Hello\nPatient: Hi");
  for (const auto* s : {&blank, &empty, &not_audio, &empty_file, &sealed_empty}) {
    EXPECT_FALSE(load_session(*db, s->id)->has_value());
  }
  // An empty sealed recording of ours goes with its session, so nothing is left unowned.
  EXPECT_FALSE(std::filesystem::exists(recordings / (sealed_empty.id + ".m4a")));
  // A file that holds no audio is not ours to judge further: it stays where it was.
  EXPECT_TRUE(std::filesystem::exists(recordings / (not_audio.id + ".m4a")));
  EXPECT_EQ(load(finished.id).status, "recorded");

  auto again = sweep_crashed_recordings(*db, t.data_dir());
  ASSERT_TRUE(again.has_value());
  // Each session has left the status 'recording' or is gone, so a second start finds nothing.
  EXPECT_EQ(again->kept + again->rescued + again->deleted, 0);
}

// A missing key must not cost the user the recording: keeping it unencrypted is preferred to
// deleting it.
TEST_F(CrashedRecordingTest, WithoutTheKeyTheRecordingIsKeptPlain) {
  Session s = stuck(std::nullopt);
  unfinished_wav(recordings / (s.id + ".wav"), 16000, 1.2);
  // Moved away only after the database was opened, so the app's connection goes on working while
  // the audio key cannot be loaded.
  std::filesystem::rename(t.data_dir() / ".dbkey", t.data_dir() / ".dbkey.away");
  auto swept = sweep_crashed_recordings(*db, t.data_dir());
  ASSERT_TRUE(swept.has_value()) << swept.error();
  EXPECT_EQ(swept->kept, 1);
  EXPECT_EQ(load(s.id).status, "recorded");
  EXPECT_FALSE(is_encrypted_audio_file(recordings / (s.id + ".wav")));
}

TEST_F(CrashedRecordingTest, OnlyFilesNamedByTheSessionCount) {
  Session s = stuck(std::nullopt);
  // A longer name, a file without extension, and a folder do not belong to the session.
  unfinished_wav(recordings / (s.id + "-x.wav"), 16000, 1.0);
  // The name is the bare id without an extension. Accepting it, or the longer name above, would
  // tie a foreign file to the session.
  unfinished_wav(recordings / s.id, 16000, 1.0);
  std::filesystem::create_directories(recordings / (s.id + ".d"));
  auto swept = sweep_crashed_recordings(*db, t.data_dir());
  ASSERT_TRUE(swept.has_value()) << swept.error();
  // No file counts as the session's and there is no transcript, so the session is treated as
  // empty.
  EXPECT_EQ(swept->deleted, 1);
  EXPECT_EQ(swept->kept, 0);
}

// The source decides what happens to a cut-off session. An import is deleted with its files, since
// the user still has the original, while a live recording exists nowhere else and is kept.
TEST_F(CrashedRecordingTest, AnUnfinishedImportGoesWithItsFilesAndUnfinishedEncryptionsGo) {
  const AudioKey key = load_encryption_key(t.data_dir()).value();
  auto encrypted_wav = [&](const std::filesystem::path& path, double seconds) {
    WavWriter writer = WavWriter::create(path, 16000, 1).value();
    ASSERT_TRUE(writer.write(tones(16000, seconds, {300.0})).has_value());
    ASSERT_TRUE(writer.finalize().has_value());
    // Encryption replaces the WAV under its own name, so a whole encrypted file stands at the
    // final path.
    ASSERT_TRUE(encrypt_audio_file(path, key).has_value());
  };
  auto imported = [&] {
    // An import also starts in the status 'recording'; the source column is what tells it from a
    // live one.
    Session s = create({.source = std::string(kImportedRecordingSource)});
    EXPECT_EQ(s.status, "recording");
    return s;
  };
  // Cut off after the encrypted file took its name, before the row was marked: the file is
  // whole, but nothing says what the session is.
  Session renamed = imported();
  encrypted_wav(recordings / (renamed.id + ".wav"), 2.0);
  // Cut off while encrypting, and before anything was written.
  Session encrypting = imported();
  // Temporary files are named as a dot, the final name, ".encrypting-" and a suffix. This one
  // belongs to a session that goes, the one of the live recording further down to a session that
  // stays; both must disappear.
  write_bytes(recordings / ("." + encrypting.id + ".m4a.encrypting-0a1b2c"), "TESS_AUDpartial");
  Session early = imported();
  // A live recording cut off while it was being encrypted in place keeps its recording.
  Session live = stuck(std::nullopt);
  unfinished_wav(recordings / (live.id + ".wav"), 16000, 1.5);
  write_bytes(recordings / ("." + live.id + ".wav.encrypting-ffee00"), "TESS_AUDpartial");
  // A finished import is not touched.
  Session done = imported();
  encrypted_wav(recordings / (done.id + ".wav"), 1.0);
  // Status and path are set together, as at the end of an import. With the status no longer
  // 'recording' the sweep passes the row by.
  exec("UPDATE sessions SET status = 'recorded', audio_path = ?2 WHERE id = ?1;", done.id,
       "recordings/" + done.id + ".wav");
  // Neither are files that are not temporary files of an encryption.
  write_bytes(recordings / ".hidden", "keep");
  // No leading dot, so this name does not fit the pattern although it contains ".encrypting-".
  write_bytes(recordings / "notes.encrypting-1", "keep");
  // The name fits the pattern, but it is a folder, and only files are removed.
  std::filesystem::create_directory(recordings / ".x.wav.encrypting-123456");

  auto swept = sweep_crashed_recordings(*db, t.data_dir());
  ASSERT_TRUE(swept.has_value()) << swept.error();
  // The renamed, the encrypting and the early import. A whole encrypted file does not save the
  // first of them.
  EXPECT_EQ(swept->deleted, 3);
  EXPECT_EQ(swept->kept, 1);
  for (const auto* s : {&renamed, &encrypting, &early}) {
    EXPECT_FALSE(load_session(*db, s->id)->has_value());
  }
  EXPECT_EQ(load(live.id).status, "recorded");
  // The leftover of the first attempt does not stand in the way: the recording is encrypted anew
  // from the plain file.
  EXPECT_TRUE(is_encrypted_audio_file(recordings / (live.id + ".wav")));
  EXPECT_EQ(load(done.id).status, "recorded");

  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(recordings)) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {".hidden", ".x.wav.encrypting-123456", done.id + ".wav",
                                       live.id + ".wav", "notes.encrypting-1"};
  std::sort(expected.begin(), expected.end());
  // Comparing the whole listing proves both sides: the import's file and both temporary files are
  // gone, and nothing else is.
  EXPECT_EQ(left, expected);
}

// ---- The passes as start-up runs them --------------------------------------------------------

TEST_F(RetentionTest, MaintenanceLogsEachPassThatDidSomethingAtItsLevel) {
  // No session and no finished onboarding, so no pass has work and none writes a line.
  EXPECT_EQ(run_maintenance_passes(*db, t.data_dir()), std::vector<StartupLogLine>{});
  EXPECT_FALSE(setting("audio_retention_policy").has_value());  // a new installation

  // Besides being deleted by the first pass, this session shows that the pinning runs on what is
  // left: the other three rows still mark the installation as used.
  Session crashed = create();  // left in 'recording', nothing in it
  Session rescued = create();
  exec("UPDATE sessions SET transcript = 'Therapist: hi' WHERE id = ?1;", rescued.id);
  // Its turns are '[]' already, so it adds to the retention count and not to the backfill count.
  noted("finalized", 45);
  Session flat = create();
  exec("UPDATE sessions SET status = 'transcribed', transcript = 'Therapist: a' WHERE id = ?1;",
       flat.id);
  set("transcript_retention_policy", "delete_after_30_days");

  using log::Level;
  // Lines come in the order of the passes. Transcript is false because its policy was set above,
  // audio true because it was not. The backfill counts two, the rescued and the flat session; the
  // first of them has its text from before the crash.
  const std::vector<StartupLogLine> expected = {
      {Level::Warn,
       "Crashed-recording sweep: recovered 1 session(s) from partial transcript, deleted 1 empty"},
      {Level::Info, "TESS-490: pinned legacy retention defaults (audio=true, transcript=false)"},
      {Level::Info, "Transcript retention: cleared 1 transcript(s) older than 30 days"},
      {Level::Info, "TESS-317: backfilled transcript_turns for 2 session(s)"},
  };
  EXPECT_EQ(run_maintenance_passes(*db, t.data_dir()), expected);
  EXPECT_EQ(setting("audio_retention_policy"), "keep_forever");
  // Everything was settled in one go, so the next start is silent.
  EXPECT_EQ(run_maintenance_passes(*db, t.data_dir()), std::vector<StartupLogLine>{});
}

TEST_F(CrashedRecordingTest, AKeptRecordingHasALineOfItsOwn) {
  Session s = stuck(std::nullopt);
  unfinished_wav(recordings / (s.id + ".wav"), 16000, 1.0);
  set("onboarding_complete", "1");
  set("audio_retention_policy", "keep_forever");
  set("transcript_retention_policy", "keep_forever");
  // Both policies are set because finished onboarding alone would make the pinning pass write a
  // line too. With them stored, only the sweep has something to report.
  const std::vector<StartupLogLine> expected = {
      {log::Level::Warn,
       "Crashed-recording sweep: kept the recording of 1 session(s) for transcription"},
  };
  EXPECT_EQ(run_maintenance_passes(*db, t.data_dir()), expected);
}

TEST(MaintenancePasses, EachFailureIsLoggedAndTheNextPassRuns) {
  // This database has no tables, so every pass fails at its first query.
  auto memory = AppDb::open_in_memory();
  ASSERT_TRUE(memory.has_value());
  TempDir dir;
  // The call returns lines and no error: start-up goes on whatever happens in a pass.
  const auto lines = run_maintenance_passes(**memory, dir.path());
  const std::vector<std::string> prefixes = {
      "Crashed-recording sweep failed: no such table: sessions",
      "TESS-490: retention default migration failed: no such table: app_config",
      "Transcript retention sweep failed: no such table: app_config",
      "TESS-317: transcript_turns backfill failed: no such table: sessions",
  };
  // One line for each of the four passes proves that a failure does not stop those after it. This
  // has to be an ASSERT, as the loop uses the same index for both lists.
  ASSERT_EQ(lines.size(), prefixes.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, log::Level::Warn);
    // Only the start is compared, so the database may add details after its message.
    EXPECT_TRUE(lines[i].text.starts_with(prefixes[i])) << lines[i].text;
  }
}

}  // namespace
}  // namespace tess::testing
