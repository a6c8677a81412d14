// The file commands against paths that must never be written or read: the app's own files,
// links, pipes, devices, folders, malformed paths and paths that no dialog handed out. Every
// case runs through the dispatcher on a real home with its encrypted database.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "lib/user_files.hpp"
#include "sessions/sessions.hpp"
#include "sessions/sessions_fixture.hpp"
#include "support/audio_fixtures.hpp"

namespace tess::testing {
namespace {

namespace fs = std::filesystem;

// Both this text and the next are expected after a prefix of the command's own, for example
// "Failed to write CSV: " for an export and "Failed to read file: " for an import. The first is
// worded for a destination, the second for a source.
constexpr std::string_view kOwnTarget =
    "the destination lies inside Tessarine's own data, configuration or log folder";
constexpr std::string_view kOwnSource =
    "the file lies inside Tessarine's own data, configuration or log folder";
// Expected for a hard link. Its path lies outside the app's folders, so a check of the path cannot
// find it out and the refusal has to say that the file itself is the app's.
constexpr std::string_view kOwnFile = "the file is one of Tessarine's own files";

// Every file below `folder` with its content, links as their targets, pipes as "<fifo>".
std::map<std::string, std::string> tree(const fs::path& folder) {
  // Keys are paths relative to the folder and the map is sorted, so two snapshots compare with ==
  // whatever order the file system lists its entries in.
  std::map<std::string, std::string> files;
  std::error_code ec;
  // The error_code overloads end the walk on an error instead of throwing. By default the iterator
  // does not descend into linked folders, so a link to another folder counts as one entry and its
  // content is not listed a second time.
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // symlink_status looks at the link itself. With status() a link to /dev/zero would be judged
    // by its target, and a dangling link would look like a missing file.
    const auto status = it->symlink_status();
    const std::string name = it->path().lexically_relative(folder).string();
    if (fs::is_symlink(status)) {
      files[name] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_fifo(status)) {
      // The pipe is named but never opened, because opening it to read would block until somebody
      // writes.
      files[name] = "<fifo>";
    } else if (fs::is_regular_file(status)) {
      // The sparse files of the size cases are told apart by their size alone.
      const auto size = fs::file_size(it->path());
      // The limit is 1 MiB: a file of exactly 1048576 bytes is still read whole, while the 16 MB
      // case of 16777217 bytes is kept as "size 16777217". A change inside such a large file would
      // go unnoticed as long as its size stays.
      files[name] = size > (1u << 20) ? "size " + std::to_string(size) : read_bytes(it->path());
    } else {
      // Whatever is no link, pipe or regular file ends up here, so a device or a socket is
      // recorded as a folder too.
      files[name] = "<folder>";
    }
  }
  return files;
}

// The starting state is one session with a transcript, one stored recording, one log file and one
// configuration file. Tests count on it: exactly one row in sessions, and a recordings folder that
// holds s1.m4a alone.
class FileSafetyTest : public SessionsTest {
 protected:
  // The base class has to be set up first, since the lines below already use the app, its database
  // and create().
  void SetUp() override {
    SessionsTest::SetUp();
    // A home as the app leaves it: a stored recording, a log file, the configuration folder.
    fs::create_directories(recordings());
    // The content is a marker to compare with later. No test here plays or decrypts this file.
    write_bytes(recordings() / "s1.m4a", "TESSENC1 stored audio");
    fs::create_directories(log_dir());
    write_bytes(log_dir() / "tessarine.log", "log line\n");
    fs::create_directories(config_dir());
    write_bytes(config_dir() / "secrets", "kept");
    // A created session has the status 'recording'. It is moved on to 'recorded' so that the
    // commands meet a finished session and not one still running.
    Session s = create();
    exec("UPDATE sessions SET status = 'recorded' WHERE id = ?1;", s.id);
    // A failed ASSERT in SetUp makes the test framework skip the test body, so no test runs with
    // an empty session_id. The text comes back as the last line of an exported transcript.
    ASSERT_TRUE(save_transcript_text(*db, s.id, "Therapist: Hello").has_value());
    session_id = s.id;
  }

  fs::path recordings() const { return t.data_dir() / "recordings"; }
  fs::path log_dir() { return *t.app().folders().log_dir; }
  fs::path config_dir() { return *t.app().folders().config_dir; }
  fs::path home() const { return t.home(); }

  // Public, so that a test can name them as the command to run.
 public:
  // The wrapper grants nothing itself. A caller that wants the command to get past the dialog
  // check has to call grant with the same path just before.
  Answer export_csv(const std::string& path) {
    return t.call("cmd_export_sessions_csv",
                  {{"patientId", patient}, {"filePath", path}, {"patientName", "Alex"}});
  }
  Answer export_transcript(const std::string& path) {
    return t.call("cmd_export_session_transcript",
                  {{"sessionId", session_id}, {"filePath", path}, {"patientName", "Alex"}});
  }
  Answer import_transcript(const std::string& path) {
    return t.call("cmd_import_transcript", {{"patientId", patient}, {"filePath", path}});
  }
  Answer import_recording(const std::string& path) {
    return t.call("cmd_import_recording", {{"patientId", patient},
                                           {"filePath", path},
                                           {"sessionSetting", "in-person"},
                                           {"recordedDate", "2025-03-04"}});
  }

 protected:
  void grant(DialogKind kind, const std::string& path) { t.grant(kind, path); }

  using Command = Answer (FileSafetyTest::*)(const std::string&);
  // Grants the path as the dialog would, runs the command on it and expects it refused.
  void expect_refused(DialogKind kind, Command command, const std::string& path,
                      const std::string& text) {
    // Without the grant the answer would be kPathNotFromDialog and the check under test would
    // never be reached. Each call grants again because a grant serves one command only.
    grant(kind, path);
    // The command is given as a member pointer so that one helper serves both exports and both
    // imports.
    Answer answer = (this->*command)(path);
    EXPECT_FALSE(answer.ok);
    // On failure the answer's value is the error text. It is compared whole, so a path refused for
    // a different reason fails the test as well.
    EXPECT_EQ(answer.value, text);
  }

  // A failed query fails the test and gives -1, which cannot equal any expected count.
  std::int64_t session_rows() {
    auto n = db->with([](SqlConnection& c) {
      return c.query_one<std::int64_t>("SELECT COUNT(*) FROM sessions;");
    });
    EXPECT_TRUE(n.has_value());
    return n.value_or(-1);
  }

  // A second connection opens the database with its key and reads the session.
  void expect_database_opens() {
    // Opening depends on both the database file and the key in the data folder, so damage to
    // either shows up here even if the running app still has its connection open.
    auto reopened = open_database_connection(t.data_dir(), {builtin_migrations(), nullptr});
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
    auto count = reopened->query_one<std::int64_t>("SELECT COUNT(*) FROM sessions;");
    ASSERT_TRUE(count.has_value()) << count.error();
    // One row is what SetUp left. The helper therefore fits only tests in which no import
    // succeeded.
    EXPECT_EQ(*count, 1);
  }

  std::string session_id;
};

// Each dangerous path goes through both exports, and afterwards the whole home is compared with
// its state before. A refusal that came only after the file was emptied or created would pass the
// message check but fail that comparison.
TEST_F(FileSafetyTest, ExportsRefuseEveryDangerousDestinationAndWriteNothing) {
  write_bytes(home() / "kept.csv", "the user's own file");
  fs::create_symlink(home() / "kept.csv", home() / "link.csv");
  // A check that follows links would find nothing at this name, take it for a new file and create
  // never-made.csv through the link.
  fs::create_symlink(home() / "never-made.csv", home() / "dangling.csv");
  ASSERT_EQ(::mkfifo((home() / "pipe.csv").c_str(), 0600), 0);  // nobody reads: a write blocks
  fs::create_directory(home() / "folder");
  // A path through this folder does not contain the data folder's name, so comparing the text of
  // paths is not enough: the link has to be resolved first.
  fs::create_directory_symlink(t.data_dir(), home() / "shortcut");

  struct Case {
    std::string what;
    std::string path;
    std::string reason;
  };
  // Some rows fix which check answers first: the log folder itself is called a folder, not one of
  // the app's own places. The NUL is added as std::string(1, '\0') because a plain literal would
  // end there. For the missing folder the reason is the system's own error text.
  const std::vector<Case> cases = {
      {"the database", (t.data_dir() / "tessarine.db").string(), std::string(kOwnTarget)},
      {"the data key", (t.data_dir() / ".dbkey").string(), std::string(kOwnTarget)},
      {"a new file in app data", (t.data_dir() / "new.csv").string(), std::string(kOwnTarget)},
      {"a stored recording", (recordings() / "s1.m4a").string(), std::string(kOwnTarget)},
      {"a file in the log folder", (log_dir() / "tessarine.log").string(), std::string(kOwnTarget)},
      {"the log folder itself", log_dir().string(), "the destination is a folder"},
      {"the configuration folder", (config_dir() / "secrets").string(), std::string(kOwnTarget)},
      {"through a linked folder", (home() / "shortcut" / "tessarine.db").string(),
       std::string(kOwnTarget)},
      {"through ..", (recordings() / ".." / "tessarine.db").string(), std::string(kOwnTarget)},
      {"a symbolic link", (home() / "link.csv").string(), "the destination is a symbolic link"},
      {"a dangling link", (home() / "dangling.csv").string(), "the destination is a symbolic link"},
      {"a pipe", (home() / "pipe.csv").string(), "the destination is not a regular file"},
      {"a device", "/dev/null", "the destination is not a regular file"},
      {"a folder", (home() / "folder").string(), "the destination is a folder"},
      {"a folder with a slash", (home() / "folder").string() + "/", "the destination is a folder"},
      {"a relative path", "out.csv", "the path is not absolute"},
      {"an empty path", "", "the path is not absolute"},
      {"a NUL", (home() / "a").string() + std::string(1, '\0') + "b.csv",
       "the path holds a NUL character"},
      {"a missing folder", (home() / "missing" / "out.csv").string(), "No such file or directory"},
  };
  // Taken after the links and pipes are made and before the first command, so any difference comes
  // from a command.
  const auto home_before = tree(home());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused(DialogKind::Save, &FileSafetyTest::export_csv, c.path,
                   "Failed to write CSV: " + c.reason);
    expect_refused(DialogKind::Save, &FileSafetyTest::export_transcript, c.path,
                   "Failed to write transcript: " + c.reason);
  }
  // Not a byte changed anywhere in the home, no temporary file left, and the data still opens.
  EXPECT_EQ(tree(home()), home_before);
  // A relative path would be resolved against the working directory of the test, which the
  // snapshot of the home need not include.
  EXPECT_FALSE(fs::exists("out.csv"));
  expect_database_opens();
}

// An export has to put a new file in place of the old one, not write into it. The test shows this
// with a hard link to the database, and with an old file much longer than the new text.
TEST_F(FileSafetyTest, AnExportReplacesAFileWholeWithMode0600AndLeavesItsOtherLinksAlone) {
  // A second name of the database outside the app's folders: replacing that name must not
  // write into the database through it.
  const auto db_file = t.data_dir() / "tessarine.db";
  const std::string db_bytes = read_bytes(db_file);
  // Both names now lead to the same data on disk. Opening hard.csv and truncating it would destroy
  // the database, whereas replacing the name leaves the other one with its content.
  ASSERT_EQ(::link(db_file.c_str(), (home() / "hard.csv").c_str()), 0);
  // 10000 bytes against a transcript of under 200, so an overwrite without truncation would leave
  // a long tail of x behind.
  write_bytes(home() / "old.txt", std::string(10000, 'x'));

  // One name already exists and the other is new, as the mode must be 0600 both when a file is
  // replaced and when it is created.
  for (const auto& name : {"hard.csv", "new.csv"}) {
    SCOPED_TRACE(name);
    const std::string path = (home() / name).string();
    grant(DialogKind::Save, path);
    Answer answer = export_csv(path);
    ASSERT_TRUE(answer.ok) << answer.value;
    // Only 40 bytes are printed on failure, since the file might then still hold the database.
    EXPECT_TRUE(read_bytes(path).starts_with("Patient,Date,")) << read_bytes(path).substr(0, 40);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits, so those must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  grant(DialogKind::Save, (home() / "old.txt").string());
  Answer replaced = export_transcript((home() / "old.txt").string());
  ASSERT_TRUE(replaced.ok) << replaced.value;
  const std::string transcript = read_bytes(home() / "old.txt");
  // Only the start and the end are compared, because the date between them depends on when the
  // test runs.
  EXPECT_TRUE(transcript.starts_with("Patient: Alex\nDate: ")) << transcript;
  EXPECT_TRUE(transcript.ends_with("\n\nTherapist: Hello\n")) << transcript;
  EXPECT_LT(transcript.size(), 200u);  // nothing of the longer old content is left
  EXPECT_EQ(read_bytes(db_file), db_bytes);
  expect_database_opens();
  // Only the files exported; no temporary file stays behind.
  std::vector<std::string> names;
  // The iterator does not go into subfolders, so the app's own files below the home are not
  // listed; sorting follows because the order of entries is unspecified.
  for (const auto& entry : fs::directory_iterator(home())) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"hard.csv", "new.csv", "old.txt"}));
}

// The dialog's grant is tied to three things: the kind of dialog, the exact text of the path, and
// a single use. Each is broken in turn here, and then a correct grant is shown to work.
TEST_F(FileSafetyTest, FileCommandsTakeOnlyPathsTheDialogGrantedAndEachOnce) {
  const std::string csv = (home() / "a.csv").string();
  const std::string txt = (home() / "a.txt").string();
  const std::string wav = (home() / "a.wav").string();
  write_bytes(txt, "Therapist: Hello");
  write_bytes(wav, "not looked at");

  struct Case {
    std::string what;
    // The lambdas capture the local paths by reference, which is fine as they run before the test
    // returns.
    std::function<Answer()> call;
  };
  const std::vector<Case> never_granted = {
      {"csv", [&] { return export_csv(csv); }},
      {"transcript export", [&] { return export_transcript(csv); }},
      {"transcript import", [&] { return import_transcript(txt); }},
      {"recording import", [&] { return import_recording(wav); }},
  };
  for (const auto& c : never_granted) {
    SCOPED_TRACE(c.what);
    Answer answer = c.call();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, std::string(kPathNotFromDialog));
  }
  EXPECT_FALSE(fs::exists(csv));

  // A path picked to be read is not one to write, nor the other way round.
  grant(DialogKind::Open, csv);
  // The two grants are crossed on purpose: the CSV path was picked for reading and the text file
  // for saving, so neither command finds a grant of its own kind.
  grant(DialogKind::Save, txt);
  EXPECT_EQ(export_csv(csv).value, std::string(kPathNotFromDialog));
  EXPECT_EQ(import_transcript(txt).value, std::string(kPathNotFromDialog));
  // Another spelling of the same file is another path.
  grant(DialogKind::Save, (home() / "." / "a.csv").string());
  // The grant was given for "/./a.csv" and the command gets "/a.csv". Both name one file, but the
  // grant is matched by its text.
  EXPECT_EQ(export_csv(csv).value, std::string(kPathNotFromDialog));
  EXPECT_FALSE(fs::exists(csv));
  EXPECT_EQ(session_rows(), 1);

  // Granted once: used once.
  grant(DialogKind::Save, csv);
  EXPECT_TRUE(export_csv(csv).ok);
  // The file exists now and the path is still good; what is missing is a fresh grant.
  EXPECT_EQ(export_csv(csv).value, std::string(kPathNotFromDialog));
  grant(DialogKind::Open, txt);
  Answer imported = import_transcript(txt);
  ASSERT_TRUE(imported.ok) << imported.value;
  EXPECT_EQ(import_transcript(txt).value, std::string(kPathNotFromDialog));
  // The session of SetUp plus the one import that succeeded. A second import of the same path
  // would have made it three.
  EXPECT_EQ(session_rows(), 2);
}

// Every case is refused by both imports, and must leave no session row, no event and no partial
// copy. The pipes and endless devices would hang the test or fill memory if a command opened them
// before checking their type.
TEST_F(FileSafetyTest, ImportsRefuseDevicesPipesTheAppsOwnFilesAndOversizeFilesAtOnce) {
  ASSERT_EQ(::mkfifo((home() / "pipe.txt").c_str(), 0600), 0);  // no writer: a read blocks
  ASSERT_EQ(::mkfifo((home() / "pipe.wav").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", home() / "zero.txt");  // endless: read whole, it fills memory
  fs::create_symlink("/dev/zero", home() / "zero.wav");
  // The kernel's own files look regular: a process's environment, a setting of the machine.
  fs::create_symlink("/proc/self/environ", home() / "environ.txt");
  // Files under /proc report a size of 0, so neither a test for a regular file nor a size limit
  // would stop them. They have to be recognised by the file system they live on or by their
  // resolved path.
  fs::create_symlink("/proc/self/maps", home() / "maps.wav");
  fs::create_symlink("/sys/kernel/uevent_seqnum", home() / "seqnum.txt");
  fs::create_symlink("/sys/devices/system/cpu/online", home() / "online.wav");
  fs::create_symlink(t.data_dir() / "tessarine.db", home() / "db.txt");
  fs::create_symlink(recordings() / "s1.m4a", home() / "stored.m4a");
  // The same files by another name: hard links outside the app's folders.
  ASSERT_TRUE(fs::exists(t.data_dir() / ".dbkey"));
  // The new name gives no hint of the app's folder, and there is no link to resolve. Only
  // comparing the file's identity with the app's own files reveals it.
  fs::create_hard_link(t.data_dir() / ".dbkey", home() / "key.txt");
  fs::create_hard_link(recordings() / "s1.m4a", home() / "linked.m4a");
  write_bytes(t.data_dir() / "notes.txt", "Therapist: in the app's folder");
  // The name carries an accepted audio extension, so the refusal comes from the folder and not
  // from the file type.
  write_bytes(log_dir() / "copy.wav", "RIFF");
  // Sparse: their size is real, their blocks are not.
  fs::resize_file((write_bytes(home() / "huge.txt", ""), home() / "huge.txt"), (16u << 20) + 1);
  // The comma expression creates the empty file first and then passes its path on, because
  // resize_file needs a file that exists. The size is 2147483649 bytes, one more than the limit.
  fs::resize_file((write_bytes(home() / "huge.wav", ""), home() / "huge.wav"),
                  (std::uintmax_t{2} << 30) + 1);

  const std::string not_regular = "not a regular file";
  const std::string system_file =
      "the file is the system's own information about its processes, devices or kernel, not a "
      "document";
  // Each case has two paths since the two imports accept different extensions; one shared path
  // would mostly test the extension check.
  struct Case {
    std::string what;
    std::string path;
    std::string transcript_text;  // the answer of the transcript import
    std::string recording_text;   // of the recording import, for the path with .wav
    std::string recording_path;
  };
  const auto home_path = [&](const char* name) { return (home() / name).string(); };
  // The last row shows the order of the checks: /dev/zero has no extension and is refused by its
  // type, whereas a link named zero.txt passes that check and is refused as not regular.
  const std::vector<Case> cases = {
      {"a pipe", home_path("pipe.txt"), "Failed to read file: not a regular file",
       "Could not copy the file: not a regular file", home_path("pipe.wav")},
      {"/dev/zero behind a link", home_path("zero.txt"), "Failed to read file: not a regular file",
       "Could not copy the file: not a regular file", home_path("zero.wav")},
      {"a process's environment behind a link", home_path("environ.txt"),
       "Failed to read file: " + system_file, "Could not copy the file: " + system_file,
       home_path("maps.wav")},
      {"a kernel setting behind a link", home_path("seqnum.txt"),
       "Failed to read file: " + system_file, "Could not copy the file: " + system_file,
       home_path("online.wav")},
      {"the app's own file behind a link", home_path("db.txt"),
       "Failed to read file: " + std::string(kOwnSource),
       "Could not copy the file: " + std::string(kOwnSource), home_path("stored.m4a")},
      {"the app's own file by a hard link", home_path("key.txt"),
       "Failed to read file: " + std::string(kOwnFile),
       "Could not copy the file: " + std::string(kOwnFile), home_path("linked.m4a")},
      {"a file in the app's folders", (t.data_dir() / "notes.txt").string(),
       "Failed to read file: " + std::string(kOwnSource),
       "Could not copy the file: " + std::string(kOwnSource), (log_dir() / "copy.wav").string()},
      {"above the cap", home_path("huge.txt"),
       "Failed to read file: the file is larger than 16 MB, the most accepted for a transcript",
       "Could not copy the file: the file is larger than 2 GB, the most accepted for an audio "
       "file",
       home_path("huge.wav")},
      {"a relative path", "notes.txt", "Failed to read file: the path is not absolute",
       "Could not copy the file: the path is not absolute", "talk.wav"},
      {"a NUL", home_path("a") + std::string(1, '\0') + ".txt",
       "Failed to read file: the path holds a NUL character",
       "Could not copy the file: the path holds a NUL character",
       home_path("a") + std::string(1, '\0') + ".wav"},
      {"a device by its name", "/dev/zero",
       "Unsupported file type. Supported transcript formats: .txt, .md, .vtt, .srt, .rtf",
       "Unsupported file type. Supported audio formats: .m4a, .mp3, .wav", "/dev/zero"},
  };
  const auto home_before = tree(home());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused(DialogKind::Open, &FileSafetyTest::import_transcript, c.path, c.transcript_text);
    expect_refused(DialogKind::Open, &FileSafetyTest::import_recording, c.recording_path,
                   c.recording_text);
  }
  EXPECT_EQ(session_rows(), 1);
  // A refused import must not announce a session to the rest of the app.
  EXPECT_TRUE(t.events().events().empty());
  EXPECT_EQ(tree(home()), home_before);
  // The import copies into this folder, so a copy begun and given up would show here as an extra
  // entry.
  EXPECT_EQ(tree(recordings()),
            (std::map<std::string, std::string>{{"s1.m4a", "TESSENC1 stored audio"}}));
  expect_database_opens();
}

}  // namespace
}  // namespace tess::testing
