/*
 * Runs the import command against a records app and checks what it leaves in the database, in the
 * recordings folder, in the event list and in the log. Source files are made in a scratch folder,
 * by audio writers for good input and byte by byte for bad input; `args` names one of them, and
 * `import` grants its path and calls the command. Progress events go out while the command works,
 * so a test that has to look at or disturb the middle of an import hangs a hook on the event list
 * and acts at a named stage. Such a hook refers to locals of its test and has to be taken off
 * before they go out of scope.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio_io/audio_io.hpp"
#include "audio_io/av_encoder.hpp"
#include "lib/log.hpp"
#include "recording/private_temp.hpp"
#include "recording/recording.hpp"
#include "recording/session_recording.hpp"
#include "sessions/sessions.hpp"
#include "support/audio_fixtures.hpp"
#include "support/records_app.hpp"

namespace tess::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kImportCommand = "cmd_import_recording";
// The refusal texts are compared whole, so a change of wording in the command has to be made here
// as well.
constexpr std::string_view kUnsupportedType =
    "Unsupported file type. Supported audio formats: .m4a, .mp3, .wav";
constexpr std::string_view kAlreadyEncrypted =
    "This file is a Tessarine-encrypted session recording — it can't be              imported as "
    "new audio. Open its original session instead.";
constexpr std::string_view kInvalidDate = "Invalid session date (expected YYYY-MM-DD).";

// Makes one channel for each entry of `freqs`: {440.0, 1000.0} gives stereo. A failed ASSERT
// returns from this helper only; the calling test is marked as failed but runs on.
void write_wav(const fs::path& path, std::uint32_t rate, double seconds,
               std::vector<double> freqs) {
  auto writer = WavWriter::create(path, rate, static_cast<std::uint32_t>(freqs.size()));
  ASSERT_TRUE(writer.has_value()) << writer.error();
  ASSERT_TRUE(writer->write(tones(rate, seconds, freqs)).has_value());
  ASSERT_TRUE(writer->finalize().has_value());
}

void write_m4a(const fs::path& path, std::uint32_t rate, double seconds,
               std::vector<double> freqs) {
  auto writer = M4aWriter::create(path, rate, static_cast<std::uint32_t>(freqs.size()));
  ASSERT_TRUE(writer.has_value()) << writer.error();
  // Zero seconds skips the write, which gives a finalized file without a single sample, as the
  // "m4a without samples" refusal needs.
  if (seconds > 0) {
    ASSERT_TRUE(writer->write(tones(rate, seconds, freqs)).has_value());
  }
  ASSERT_TRUE(writer->finalize().has_value());
}

// Goes to the encoder directly, in mono at 64 kbit/s. The encoder is held through a pointer inside
// the expected, hence `(*encoder)->`.
void write_mp3(const fs::path& path, std::uint32_t rate, double seconds) {
  auto encoder = av::Encoder::open(
      path, rate, 1,
      {.muxer = "mp3", .codec = "libmp3lame", .bit_rate = 64000, .muxer_options = {}});
  ASSERT_TRUE(encoder.has_value()) << encoder.error();
  ASSERT_TRUE((*encoder)->write(tones(rate, seconds, {440.0})).has_value());
  ASSERT_TRUE((*encoder)->finish().has_value());
}

// Named apart from recording_test.cpp's mode_of, which the same compile group holds.
unsigned permission_bits(const fs::path& path) {
  // Zeroed so that a failed stat gives 0, which no caller expects, and not whatever lay on the
  // stack. The mask 07777 keeps the set-user, set-group and sticky bits too, so a comparison with
  // 0600 also fails when one of those is set.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A records app with one patient and one office. Sources are written to the inherited `dir_`,
// while copies are looked for in the app's own `recordings` folder, so a source is not counted as
// a stored copy.
class RecordingImportTest : public PrivateTempTest {
 protected:
  // The base fixture is set up first. The office row is needed because `args` names no office, yet
  // the sessions are expected to have one.
  void SetUp() override {
    PrivateTempTest::SetUp();
    app_.exec("INSERT INTO patients (id, name) VALUES ('p1', 'Alex Doe');");
    app_.exec("INSERT INTO offices (id, name, is_default) VALUES ('o1', 'Main', 1);");
  }

  // A complete and valid set of arguments. Tests change, add or erase a key of it, so that a
  // refusal has one known cause. It gives only a date; explicit times are added where a test is
  // about them.
  Json args(const fs::path& file, std::string_view date = "2025-03-04") {
    return {{"patientId", "p1"},
            {"filePath", file.string()},
            {"sessionSetting", "telehealth"},
            {"recordedDate", date}};
  }
  // Calls the import with its path granted, as after the user picked it in the open dialog.
  Answer import(Json arguments) {
    // Arguments without a path in text form are passed on ungranted, so it is the command that
    // answers them and not this helper that throws.
    if (arguments.contains("filePath") && arguments["filePath"].is_string()) {
      // The grant is renewed at each call. A test of the grant itself therefore has to go past
      // this helper and call the command directly.
      app_.test().grant(DialogKind::Open, arguments["filePath"].get<std::string>());
    }
    return app_.call(std::string(kImportCommand), std::move(arguments));
  }

  // The names of the events since `from`, with each progress event as "progress:<stage>".
  std::vector<std::string> events_since(std::size_t from) {
    std::vector<std::string> names;
    auto all = app_.test().events().events();
    // `from` is an earlier `event_count()`. When nothing has happened since, it equals the size
    // and the result is empty.
    for (std::size_t i = from; i < all.size(); ++i) {
      names.push_back(all[i].name == "recording-import-progress"
                          ? "progress:" + all[i].payload["stage"].get<std::string>()
                          : all[i].name);
    }
    return names;
  }
  std::size_t event_count() { return app_.test().events().events().size(); }

  std::int64_t session_rows() {
    // A query without a value gives -1, so that it cannot pass for an empty table.
    return app_.value<std::int64_t>("SELECT COUNT(*) FROM sessions;").value_or(-1);
  }
  fs::path recordings() const { return app_.data_dir() / "recordings"; }
  std::vector<fs::path> recording_files() const {
    std::vector<fs::path> files;
    // The folder need not exist before the first import, and directory_iterator throws on a
    // missing one. The order of the entries is unspecified, so callers rely on the number of files
    // or look at them one by one.
    if (!fs::exists(recordings())) return files;
    for (const auto& entry : fs::directory_iterator(recordings())) files.push_back(entry.path());
    return files;
  }
  // Reads the key from the data folder at each call. On failure the test is marked as failed and
  // an empty key is returned, so that the caller can run to its end.
  AudioKey key() {
    auto loaded = load_encryption_key(app_.data_dir(), nullptr);
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    return loaded ? *loaded : AudioKey{};
  }

  // Google Test makes a new fixture for each test, so rows, events and files do not carry over
  // between tests. Within one test they add up, which is why loops take an event index before each
  // import.
  RecordsApp app_;
};

TEST_F(RecordingImportTest, ImportsWavM4aAndMp3AsRecordedSessionsWithAnEncryptedCopy) {
  struct Case {
    std::string name;
    std::string extension;  // of the stored copy
    std::uint32_t rate;
    std::int64_t duration;  // whole seconds, rounded down
  };
  // The rates differ, so a fixed rate in the session would show. The lengths have fractions, so
  // rounding to the nearest second would show: 2.95 s has to give 2, not 3. `Session.WAV` also has
  // its extension accepted in upper case and stored in lower case.
  const Case cases[] = {
      {"Session.WAV", "wav", 48000, 2},  // 2.95 s of stereo
      {"call.m4a", "m4a", 44100, 3},     // 3.6 s of stereo
      {"phone.mp3", "mp3", 22050, 4},    // 4.3 s of mono
  };
  write_wav(dir_ / "Session.WAV", 48000, 2.95, {440.0, 1000.0});
  write_m4a(dir_ / "call.m4a", 44100, 3.6, {440.0, 1000.0});
  write_mp3(dir_ / "phone.mp3", 22050, 4.3);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = dir_ / c.name;
    // Taken before the import, since both the decrypted copy and the source itself are compared
    // with it afterwards.
    const std::string source_bytes = read_bytes(source);
    const std::size_t before = event_count();

    Answer answer = import(args(source, "2025-1-5"));
    // The value is the session on success and the error text on failure. Looking up a key in a
    // text would throw, so the test stops here.
    ASSERT_TRUE(answer.ok) << answer.value;
    const Json& s = answer.value;
    const std::string id = s["id"];
    EXPECT_EQ(s["patient_id"], "p1");
    EXPECT_EQ(s["status"], "recorded");
    EXPECT_EQ(s["source"], "imported-recording");
    // The type, the number of speakers, the office and the code are not among the arguments; the
    // import fills them in.
    EXPECT_EQ(s["session_type"], "individual");
    EXPECT_EQ(s["num_speakers"], 2);
    EXPECT_EQ(s["session_setting"], "telehealth");
    EXPECT_EQ(s["office_id"], "o1");
    EXPECT_EQ(s["cpt_code"], "90837");
    // The path is relative to the app-data folder and is made from the session id, not from the
    // name of the source.
    EXPECT_EQ(s["audio_path"], "recordings/" + id + "." + c.extension);
    EXPECT_EQ(s["duration_sec"], c.duration);
    EXPECT_EQ(s["sample_rate"], c.rate);
    // This holds for the two stereo sources as well: the layout does not follow the number of
    // channels in an imported file.
    EXPECT_EQ(s["audio_layout"], "mono");
    // The date without leading zeros is stored in the fixed-width form that sorts by time.
    EXPECT_EQ(s["recorded_at"], "2025-01-05 12:00:00Z");
    // Only a date was given, so noon stands in for the time of day and the session does not claim
    // explicit times. `started_at` stays null, which reads back as nullopt.
    EXPECT_EQ(s["times_explicit"], false);
    EXPECT_EQ(app_.value<std::string>("SELECT started_at FROM sessions WHERE id = ?1;", id),
              std::nullopt);

    // At rest the copy is the encrypted form of the source's exact bytes; the source is as it was.
    const fs::path copy = app_.data_dir() / s["audio_path"].get<std::string>();
    const std::string stored = read_bytes(copy);
    // A sealed stream: read back a chunk at a time, however long the recording.
    EXPECT_TRUE(stored.starts_with("TESS_AU2"));
    EXPECT_GT(stored.size(), source_bytes.size());
    EXPECT_EQ(permission_bits(copy), 0600u);
    {
      auto plain = decrypt_audio_bytes(copy, key());
      ASSERT_TRUE(plain.has_value()) << plain.error();
      // Compared byte for byte, because the import stores the file as it was given and does not
      // encode it again.
      EXPECT_EQ(std::string(plain->begin(), plain->end()), source_bytes);
    }
    EXPECT_EQ(read_bytes(source), source_bytes);
    // Transcription reads it back through the loader with the key of the app-data folder.
    auto mono = load_recording_mono(
        copy, [](const fs::path& folder) { return load_encryption_key(folder, nullptr); });
    ASSERT_TRUE(mono.has_value()) << mono.error();
    // The loader gives back the file's own rate, so later steps have to take the rate from the
    // result.
    EXPECT_EQ(mono->sample_rate, c.rate);

    // The whole list is compared: a stage sent twice, or an event after `session-imported`, fails
    // too.
    EXPECT_EQ(events_since(before),
              (std::vector<std::string>{"progress:copying", "progress:validating",
                                        "progress:encrypting", "session-imported"}));
    // A listener gets the same session object as the caller of the command, not a shortened one.
    EXPECT_EQ(app_.test().events().events().back().payload, (Json{{"session", s}}));
  }
  // Three imports, three rows and three files: no import replaced another, and no temporary file
  // stayed behind.
  EXPECT_EQ(session_rows(), 3);
  EXPECT_EQ(recording_files().size(), 3u);
}

TEST_F(RecordingImportTest, DocumentedTimesComeFromTheStartAndTheAudioLength) {
  write_wav(dir_ / "talk.wav", 16000, 3.5, {300.0});  // 3 s once rounded down
  struct Case {
    const char* what;
    std::optional<std::string> started_at;
    // A missing end is worked out from the start and the audio. An end that is present but
    // unreadable drops the good start with it, and the session has no explicit times at all.
    std::optional<std::string> ended_at;
    std::optional<std::string> stored_start;  // nothing: no explicit times
    std::optional<std::string> stored_end;
  };
  // Stored times are in UTC, without fraction or zone. 09:59:58-05:00 becomes 14:59:58, and three
  // seconds of audio carry the end over the hour to 15:00:01. A given end wins over the audio's
  // length: 50 minutes stand although the file lasts 3 s.
  const Case cases[] = {
      {"start and length", "2026-03-05T14:30:00.000Z", std::nullopt, "2026-03-05 14:30:00",
       "2026-03-05 14:30:03"},
      {"start with an offset", "2026-03-05T09:59:58-05:00", std::nullopt, "2026-03-05 14:59:58",
       "2026-03-05 15:00:01"},
      {"start and end", "2026-03-05T14:30:00Z", "2026-03-05T15:20:00+00:00", "2026-03-05 14:30:00",
       "2026-03-05 15:20:00"},
      {"end without a start", std::nullopt, "2026-03-05T15:20:00Z", std::nullopt, std::nullopt},
      // A text that is no date-time at all is ignored; the import goes on without times.
      {"start that is not RFC 3339", "5 March, half past two", std::nullopt, std::nullopt,
       std::nullopt},
      {"start without its offset", "2026-03-05T14:30:00", std::nullopt, std::nullopt,
       std::nullopt},
      {"end that is not RFC 3339", "2026-03-05T14:30:00Z", "about three", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json a = args(dir_ / "talk.wav", "2026-03-05");
    // A key is added only where the case has a value, so an absent time is really absent and not a
    // null.
    if (c.started_at) a["startedAt"] = *c.started_at;
    if (c.ended_at) a["endedAt"] = *c.ended_at;
    Answer answer = import(a);
    ASSERT_TRUE(answer.ok) << answer.value;
    const std::string id = answer.value["id"];
    EXPECT_EQ(answer.value["duration_sec"], 3);
    EXPECT_EQ(app_.value<std::string>("SELECT started_at FROM sessions WHERE id = ?1;", id),
              c.stored_start);
    EXPECT_EQ(app_.value<std::string>("SELECT ended_at FROM sessions WHERE id = ?1;", id),
              c.stored_end);
    // The recording time is the explicit start where there is one, and otherwise noon of the given
    // date. In the row it has no trailing Z; the answer of the command has one.
    EXPECT_EQ(app_.value<std::string>("SELECT recorded_at FROM sessions WHERE id = ?1;", id),
              c.stored_start.value_or("2026-03-05 12:00:00"));
    EXPECT_EQ(answer.value["times_explicit"], c.stored_start.has_value());
  }
}

// Each case has a known reason to be refused, and the full text of the answer tells which check
// refused it. The counts are expected to be zero after every case, so anything left behind is
// reported with the case that left it.
TEST_F(RecordingImportTest, RefusalsAnswerTheirTextsAndLeaveNoSessionAndNoCopy) {
  write_wav(dir_ / "ok.wav", 16000, 1.5, {300.0});
  // A good WAV under each name, so that only the extension can be the reason. `talk.` has the dot
  // but nothing after it.
  for (const char* name : {"talk.ogg", "talk.flac", "talk", "talk."}) {
    fs::copy_file(dir_ / "ok.wav", dir_ / name);
  }
  // A WAV under an .m4a name is enough here: the file is encrypted in place, and the refusal comes
  // before anything is decoded.
  fs::copy_file(dir_ / "ok.wav", dir_ / "old.m4a");
  ASSERT_TRUE(encrypt_audio_file(dir_ / "old.m4a", key()).has_value());
  // From here on the names pass the check of the extension, and it is the content or the kind of
  // file that has to be refused.
  write_bytes(dir_ / "notes.wav", "Therapist: this is a text file, not audio\n");
  write_bytes(dir_ / "noise.m4a", std::string(4096, '\x5a'));
  write_bytes(dir_ / "silent.wav", wav_bytes(1, 1, 16000, 16, ""));
  write_m4a(dir_ / "silent.m4a", 48000, 0.0, {440.0});
  fs::create_directory(dir_ / "folder.wav");
  ASSERT_EQ(::mkfifo((dir_ / "pipe.wav").c_str(), 0600), 0);  // no writer: reading would block

  // Takes the arguments by value and returns them, so that calls can be nested to set two keys, as
  // the cases with a start and an end do.
  auto with = [&](Json a, const char* key, Json value) {
    a[key] = std::move(value);
    return a;
  };
  // Bad files: a header that lies about the rate or the length, a file cut short, nothing at
  // all. The day-long one is sparse, made here and never stored with the sources.
  const std::string samples_100(200, '\x01');
  // The rate is the largest number a 32-bit field can hold. The 200 data bytes are 100 samples of
  // 16-bit mono.
  write_bytes(dir_ / "rate-max.wav", wav_bytes(1, 1, 4294967295u, 16, samples_100));
  // 8000 bytes are 4000 samples, a full second at 4 kHz, so the length gives no reason to refuse;
  // only the rate lies below the limit of 8000.
  write_bytes(dir_ / "rate-4k.wav", wav_bytes(1, 1, 4000, 16, std::string(8000, '\x01')));
  // The last argument is the data size the header claims: 16000 samples of 2 bytes for 36000 s, or
  // 1,152,000,000 bytes. The 100 samples present last about 0.006 s, which the message rounds down
  // to 0.
  write_bytes(dir_ / "ten-hours.wav",
              wav_bytes(1, 1, 16000, 16, samples_100, 16000u * 2u * 36000u));
  write_bytes(dir_ / "empty.wav", "");
  // Thirty bytes are fewer than the 44 of a plain WAV header, so the file ends before any sample
  // data is reached.
  write_bytes(dir_ / "cut.wav", read_bytes(dir_ / "ok.wav").substr(0, 30));
  {
    const std::uint32_t bytes = 8000u * (25u * 3600u);  // 8-bit mono at 8 kHz for 25 hours
    write_bytes(dir_ / "day.wav", wav_bytes(1, 1, 8000, 8, "", bytes));
    // The file is grown by the 720,000,000 bytes its header claims, which read as zeros. Claim and
    // content agree, so the length of 25 hours is the only thing left to refuse.
    fs::resize_file(dir_ / "day.wav", fs::file_size(dir_ / "day.wav") + bytes);
  }
  const std::string not_audio =
      "Could not decode the audio file: it is damaged, or it is not audio of the kind its name "
      "says.";
  const std::string no_audio = "Could not decode the audio file: it holds no audio.";
  struct Case {
    const char* what;
    Json arguments;
    std::string text;
    bool prefix_only = false;  // the text goes on with the copy's name
    bool created_row = false;  // the refusal came after the session row existed
  };
  // `created_row` marks the cases that only reading the audio can refuse. The missing file, the
  // folder and the pipe already fail while the source is being opened or checked, before there is
  // a row.
  const Case cases[] = {
      {"setting", with(args(dir_ / "ok.wav"), "sessionSetting", "remote"),
       "Invalid session setting: remote"},
      {"ogg", args(dir_ / "talk.ogg"), std::string(kUnsupportedType)},
      {"flac", args(dir_ / "talk.flac"), std::string(kUnsupportedType)},
      {"no extension", args(dir_ / "talk"), std::string(kUnsupportedType)},
      {"empty extension", args(dir_ / "talk."), std::string(kUnsupportedType)},
      {"encrypted recording", args(dir_ / "old.m4a"), std::string(kAlreadyEncrypted)},
      {"month 13", args(dir_ / "ok.wav", "2025-13-01"), std::string(kInvalidDate)},
      {"February 29th of a common year", args(dir_ / "ok.wav", "2025-02-29"),
       std::string(kInvalidDate)},
      // Times the user entered are refused rather than dropped from the session.
      {"start with a second of 60",
       with(args(dir_ / "ok.wav"), "startedAt", "2026-03-05T14:30:60Z"),
       "Not a valid timestamp: 2026-03-05T14:30:60Z"},
      {"start on February 30th",
       with(args(dir_ / "ok.wav"), "startedAt", "2026-02-30T14:30:00Z"),
       "Not a valid timestamp: 2026-02-30T14:30:00Z"},
      {"start with an offset of 24 hours",
       with(args(dir_ / "ok.wav"), "startedAt", "2026-03-05T14:30:00+24:00"),
       "Not a valid timestamp: 2026-03-05T14:30:00+24:00"},
      {"end with a second of 60",
       with(with(args(dir_ / "ok.wav"), "startedAt", "2026-03-05T14:30:00Z"), "endedAt",
            "2026-03-05T15:00:60Z"),
       "Not a valid timestamp: 2026-03-05T15:00:60Z"},
      {"end before the start",
       with(with(args(dir_ / "ok.wav"), "startedAt", "2026-03-05T14:30:00Z"), "endedAt",
            "2026-03-05T14:00:00Z"),
       "Session end time must be after the start time."},
      {"unknown patient", with(args(dir_ / "ok.wav"), "patientId", "nobody"),
       "Patient not found"},
      {"missing file", args(dir_ / "gone.wav"),
       "Could not copy the file: No such file or directory"},
      {"folder", args(dir_ / "folder.wav"), "Could not copy the file: Is a directory"},
      {"pipe", args(dir_ / "pipe.wav"), "Could not copy the file: not a regular file"},
      {"text named .wav", args(dir_ / "notes.wav"), not_audio, false, true},
      {"noise named .m4a", args(dir_ / "noise.m4a"), not_audio, false, true},
      {"0-byte .wav", args(dir_ / "empty.wav"), not_audio, false, true},
      {"wav cut inside its header", args(dir_ / "cut.wav"), not_audio, false, true},
      {"wav without samples", args(dir_ / "silent.wav"), no_audio, false, true},
      {"m4a without samples", args(dir_ / "silent.m4a"), no_audio, false, true},
      {"rate of 4294967295 Hz", args(dir_ / "rate-max.wav"),
       "Could not decode the audio file: it gives a sample rate of 4294967295 Hz, and a "
       "recording has between 8,000 and 384,000.",
       false, true},
      {"rate of 4 kHz", args(dir_ / "rate-4k.wav"),
       "Could not decode the audio file: it gives a sample rate of 4000 Hz, and a recording has "
       "between 8,000 and 384,000.",
       false, true},
      {"100 samples claiming ten hours", args(dir_ / "ten-hours.wav"),
       "Could not decode the audio file: its header claims 36000 seconds of audio but the file "
       "holds 0; it is cut off or damaged.",
       false, true},
      {"25 hours", args(dir_ / "day.wav"),
       "Could not decode the audio file: it would last 25 hours, longer than any session.", false,
       true},
      {"missing argument",
       [&] {
         // Done in a lambda called on the spot, because `erase` returns a count and not the
         // changed arguments.
         Json a = args(dir_ / "ok.wav");
         a.erase("recordedDate");
         return a;
       }(),
       "invalid args `recordedDate` for command `cmd_import_recording`: command "
       "cmd_import_recording missing required key recordedDate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = event_count();
    Answer answer = import(c.arguments);
    ASSERT_FALSE(answer.ok);
    const std::string text = answer.value;
    if (c.prefix_only) {
      EXPECT_TRUE(text.starts_with(c.text)) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(session_rows(), 0);
    EXPECT_TRUE(recording_files().empty());
    auto events = events_since(before);
    EXPECT_EQ(std::count(events.begin(), events.end(), "session-imported"), 0);
    // A refusal before the row exists comes before any work; later ones stop mid-way.
    EXPECT_EQ(!events.empty(), c.created_row);
  }
  // 139 bytes, with the dash counting three in UTF-8. The run of spaces inside the text is part of
  // what is compared, and a formatter that closed it up would be noticed here.
  EXPECT_EQ(kAlreadyEncrypted.size(), 139u);
  // Many of the cases used this source. That it still starts as a WAV shows that no refused import
  // encrypted or emptied it in place.
  EXPECT_EQ(read_bytes(dir_ / "ok.wav").substr(0, 4), "RIFF");

  // The recordings folder cannot be made: the row made just before goes again.
  fs::remove(recordings());  // empty: every refusal above took its copy with it
  // A file in the place of the folder makes creating it fail for any user, root included, which
  // taking away permissions would not.
  write_bytes(recordings(), "not a folder");
  Answer no_folder = import(args(dir_ / "ok.wav"));
  ASSERT_FALSE(no_folder.ok);
  EXPECT_EQ(no_folder.value, "Not a directory");
  EXPECT_EQ(session_rows(), 0);
}

// The panel's Import button retries a failed import with the file already chosen: only a
// success spends the dialog's grant.
TEST_F(RecordingImportTest, AFailedImportKeepsItsGrantAndASuccessSpendsIt) {
  write_wav(dir_ / "ok.wav", 16000, 1.5, {300.0});
  // Granted once and by hand: with `import` every call would get a new grant, and it would not
  // show whether the last one was spent.
  app_.test().grant(DialogKind::Open, (dir_ / "ok.wav").string());
  // A real calendar date that is refused all the same, so this call fails with the file, the
  // patient and the grant in order.
  Answer refused = app_.call(std::string(kImportCommand), args(dir_ / "ok.wav", "1899-12-31"));
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Invalid session date (expected YYYY-MM-DD).");
  Answer imported = app_.call(std::string(kImportCommand), args(dir_ / "ok.wav"));
  ASSERT_TRUE(imported.ok) << imported.value;
  // The same arguments as the call that went through; only the grant has been used up in between.
  Answer again = app_.call(std::string(kImportCommand), args(dir_ / "ok.wav"));
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.value, "This file was not chosen in Tessarine's file dialog; choose it again.");
  EXPECT_EQ(session_rows(), 1);
}

// A file's name and folder often carry a client's name: the log gets the session, the kind of
// file and its size, never the path.
TEST_F(RecordingImportTest, TheLogNamesNeitherTheFileNorItsFolder) {
  const fs::path folder = dir_ / "Jane Roe";
  fs::create_directories(folder);
  // The date in the name is not the session date that `args` gives, 2025-03-04, so finding it in
  // the log points to the file name.
  const fs::path source = folder / "Jane Roe 2026-03-02.m4a";
  write_m4a(source, 44100, 1.5, {440.0});
  const fs::path logs = app_.test().home() / "logs";
  ASSERT_TRUE(log::install(logs, false));
  Answer answer = import(args(source));
  // Taken down before the log is read and before an assertion can end the test, so that it does
  // not stay installed for the next one.
  log::uninstall();
  ASSERT_TRUE(answer.ok) << answer.value;
  const std::string logged = read_bytes(logs / std::string(log::kFileName));
  // What the log must hold is checked first: an empty log would pass all the checks for absence
  // below.
  EXPECT_NE(logged.find(answer.value["id"].get<std::string>()), std::string::npos) << logged;
  EXPECT_NE(logged.find(".m4a"), std::string::npos) << logged;
  EXPECT_NE(logged.find(std::to_string(fs::file_size(source)) + " bytes"), std::string::npos)
      << logged;
  // The parts are looked for one by one, so a name that was split or joined differently in the log
  // is found too.
  for (const char* part : {"Jane", "Roe", "2026-03-02"}) {
    EXPECT_EQ(logged.find(part), std::string::npos) << part << " in: " << logged;
  }
  EXPECT_EQ(logged.find(dir_.path().string()), std::string::npos) << logged;
}

TEST_F(RecordingImportTest, WithoutTheKeyTheImportIsRefusedAndNothingStaysInTheClear) {
  write_wav(dir_ / "talk.wav", 16000, 1.5, {300.0});
  ASSERT_TRUE(log::install(app_.test().home() / "logs", false));
  // The database stays open with its key; only the key file can no longer be read.
  fs::remove(app_.data_dir() / ".dbkey");
  // Stays empty if the hook does not run, and the comparison with "recording" then fails as well.
  std::optional<std::string> status_while_running;
  // The row goes away with the failure, so its status can be seen only from inside the run.
  app_.test().events().set_hook([&](const RecordedEvent& e) {
    if (e.name == "recording-import-progress" && e.payload["stage"] == "validating") {
      status_while_running = app_.value<std::string>("SELECT status FROM sessions;");
    }
  });

  Answer answer = import(args(dir_ / "talk.wav"));
  app_.test().events().set_hook(nullptr);
  log::uninstall();
  ASSERT_FALSE(answer.ok);
  const std::string expected =
      "Could not read encryption key for imported audio: Could not read encryption key: No such "
      "file or directory";
  EXPECT_EQ(answer.value, expected);
  EXPECT_EQ(status_while_running, "recording");
  EXPECT_EQ(session_rows(), 0);
  EXPECT_TRUE(recording_files().empty());
  // Counted from 0, as this is the only import of the test. The key is missed only at the last
  // stage, when the row exists and has to be taken back.
  EXPECT_EQ(events_since(0), (std::vector<std::string>{"progress:copying", "progress:validating",
                                                       "progress:encrypting"}));
  const std::string logged = read_bytes(app_.test().home() / "logs" / "tessarine.log");
  EXPECT_NE(logged.find("[app_lib::sessions][WARN] " + expected), std::string::npos) << logged;
}

TEST_F(RecordingImportTest, AFailureDuringTheEncryptionOrAfterItLeavesNothing) {
  // About 1.9 MB: the limit below stops the encrypted file part of the way, and leaves room for
  // the database's own writes.
  write_wav(dir_ / "talk.wav", 16000, 60.0, {300.0});
  const std::string source_bytes = read_bytes(dir_ / "talk.wav");
  rlimit old_limit{};
  // The limit belongs to the whole process and would outlast the test, so the old one is kept and
  // put back in every round.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct Case {
    const char* what;
    // Called from the event hook in the middle of the import, when the row exists and the source
    // has been decoded.
    std::function<void()> at_encrypting;
    std::string text;
  };
  const Case cases[] = {
      // A write that fails part of the way through the encrypted file.
      {"the disk refuses more bytes",
       [&] {
         rlimit small = old_limit;
         // Only the soft limit is lowered, since an unprivileged process could not raise the hard
         // one again. 1 MiB is a little over half of the 1,920,000 bytes of samples.
         small.rlim_cur = 1024 * 1024;
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
       },
       "Failed to encrypt imported audio: Write error: File too large"},
      // The source is changed after it was decoded: what would be stored is not what was
      // measured.
      {"the source changes",
       [&] { write_bytes(dir_ / "talk.wav", source_bytes + std::string(4096, '\0')); },
       "Could not copy the file: the file changed while it was being imported"},
      // The row is deleted while the file work runs.
      {"session deleted", [&] { app_.exec("DELETE FROM sessions;"); },
       "Session disappeared during import"},
  };
  // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored the write fails with EFBIG, the "File too large" of the expected text.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each round, because one of the cases appends 4096 bytes to it.
    write_bytes(dir_ / "talk.wav", source_bytes);
    app_.test().events().set_hook([&](const RecordedEvent& e) {
      if (e.name == "recording-import-progress" && e.payload["stage"] == "encrypting") {
        c.at_encrypting();
      }
    });
    Answer answer = import(args(dir_ / "talk.wav"));
    // The hook and the limit are undone before the first assertion, which could return from the
    // test and leave both in place for later ones.
    app_.test().events().set_hook(nullptr);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.text);
    // In the deleted session's case the row was gone already; there the check is that the import
    // does not bring it back.
    EXPECT_EQ(session_rows(), 0);
    // Neither the file nor the temporary file of the encryption stays.
    EXPECT_TRUE(recording_files().empty());
  }
  ::signal(SIGXFSZ, old_handler);
}

TEST_F(RecordingImportTest, NoPlainAudioIsEverWrittenAndTheFolderIsPrivate) {
  write_wav(dir_ / "talk.wav", 16000, 2.0, {300.0});
  // A recordings folder that others could enter is closed.
  fs::create_directories(recordings());
  fs::permissions(recordings(), fs::perms(0755));
  // Takes one entry for each file in the folder at each event, so a plain or half-written file
  // would show up as an extra entry at whatever stage it appeared.
  std::vector<std::string> seen;
  app_.test().events().set_hook([&](const RecordedEvent& e) {
    // `session-imported` has no stage in its payload and goes by its own name.
    const std::string stage = e.payload.value("stage", e.name);
    for (const auto& file : recording_files()) {
      // Eight bytes are the length of the mark `TESS_AU2` that an encrypted file starts with.
      seen.push_back(stage + ": " + file.filename().string() + " " + read_bytes(file).substr(0, 8));
    }
    // Until the file is complete, the session does not look recorded.
    if (e.name == "recording-import-progress") {
      EXPECT_EQ(app_.value<std::string>("SELECT status FROM sessions;"), "recording") << stage;
      EXPECT_EQ(app_.value<std::string>("SELECT source FROM sessions;"), "imported-recording");
    }
  });
  Answer answer = import(args(dir_ / "talk.wav"));
  app_.test().events().set_hook(nullptr);
  ASSERT_TRUE(answer.ok) << answer.value;
  // Nothing lies in the folder until the encrypted file takes its name, whole.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"session-imported: " + answer.value["id"].get<std::string>() +
                                      ".wav TESS_AU2"}));
  // The 0755 set above is gone: a folder that already exists is tightened too, not only a new one
  // made private.
  EXPECT_EQ(permission_bits(recordings()), 0700u);
}

}  // namespace
}  // namespace tess::testing
