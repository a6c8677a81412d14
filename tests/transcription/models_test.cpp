// The speech models on disk: catalog, listing, the active setting, deletion and the download.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/archive_writer.hpp"
#include "support/engines.hpp"
#include "support/file_peer.hpp"
#include "support/services_app.hpp"
#include "transcription/transcription.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;
using testing::FilePeer;
using testing::ServedFile;

// Gives each test its own app, so files and settings left by one test do not reach the next. The
// helpers put files where the commands will look and read back the stored setting, while the
// checks go through the commands themselves.
class SpeechModels : public ::testing::Test {
 protected:
  // Asks the code under test for its models folder instead of building the path here, so the tests
  // follow it if it moves. An ASSERT cannot be used in a function that returns a value, so a
  // failure is recorded and an empty path comes back.
  fs::path folder() {
    auto dir = whisper_models_dir(app());
    EXPECT_TRUE(dir.has_value());
    return dir ? *dir : fs::path();
  }
  // The default content is not a loadable model. That is enough for the tests that depend on file
  // names, sizes and places, but a test that loads a model must supply real bytes.
  fs::path put(const std::string& name, std::string_view bytes = "model") {
    const fs::path path = folder() / name;
    EXPECT_TRUE(write_file_bytes(path, bytes).has_value());
    return path;
  }
  AppHandle& app() { return s_.app(); }
  AppDb& db() { return s_.db(); }
  // Keeps two states apart: nullopt when the setting was not stored, and an empty string after the
  // active model was deleted. Tests below rely on that difference.
  std::optional<std::string> active() { return s_.setting("whisper_model"); }

  testing::ServicesApp s_;
};

TEST_F(SpeechModels, TheCatalogListsItsThreeModelsAndMarksOnlyTheExactActivePath) {
  auto empty = s_.call("cmd_whisper_catalog");
  ASSERT_TRUE(empty.ok) << empty.value;
  // The loop below indexes three entries, so a wrong count has to stop the test here.
  ASSERT_EQ(empty.value.size(), 3u);
  const char* names[] = {"small", "large-v3-turbo", "large-v3"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(empty.value[i]["name"], names[i]);
    EXPECT_EQ(empty.value[i]["installed"], false);
    EXPECT_TRUE(empty.value[i]["installed_path"].is_null());
    EXPECT_EQ(empty.value[i]["active"], false);
  }
  EXPECT_EQ(empty.value[1]["size_bytes"], 1624555275u);
  // The keys are collected in iteration order and compared as a list, so the order of the fields
  // is checked as well as their names. The expected order is not alphabetical.
  std::vector<std::string> keys;
  for (const auto& item : empty.value[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, std::vector<std::string>({"name", "filename", "size_bytes", "description",
                                            "installed", "installed_path", "active"}));

  const fs::path small = put("ggml-small.bin");
  // Joining paths does not normalise them, so this text keeps the "/./" in the middle. It names
  // the same file as `small` but is a different string, which is what the active check must
  // notice.
  s_.set("whisper_model", (folder() / "." / "ggml-small.bin").string());
  auto listed = s_.call("cmd_whisper_catalog");
  EXPECT_EQ(listed.value[0]["installed"], true);
  EXPECT_EQ(listed.value[0]["installed_path"], small.string());
  EXPECT_EQ(listed.value[0]["active"], false) << "another spelling of the path is not the setting";
  s_.set("whisper_model", small.string());
  EXPECT_EQ(s_.call("cmd_whisper_catalog").value[0]["active"], true);
}

TEST_F(SpeechModels, TheListingHoldsLowerCaseBinFilesByName) {
  // With no models the answer is an empty array, not null and not an error.
  EXPECT_EQ(s_.call("cmd_list_whisper_models").value, Json::array());
  // Five bytes, which is the size_bytes expected for this entry below.
  put("ggml-small.bin", "12345");
  put("notes.txt");
  put("LOUD.BIN");
  // Written after ggml-small.bin but expected before it: the order comes from the names, not from
  // when the files were made.
  put("ggml-large-v3.bin");
  put("ggml-tiny.en.bin.part");  // a download that has not been verified
  auto listed = s_.call("cmd_list_whisper_models");
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_EQ(listed.value.size(), 2u) << listed.value;
  // The name is the file name without its ".bin" ending, while the path keeps it.
  EXPECT_EQ(listed.value[0]["name"], "ggml-large-v3");
  EXPECT_EQ(listed.value[1]["name"], "ggml-small");
  EXPECT_EQ(listed.value[1]["size_bytes"], 5);
  EXPECT_EQ(listed.value[1]["path"], (folder() / "ggml-small.bin").string());
}

TEST_F(SpeechModels, OnlyAModelFileInsideTheFolderBecomesActive) {
  const fs::path model = put("ggml-small.bin");
  // This file exists and ends in .bin, so its place is the one reason left to refuse it. The
  // inner.bin in the subfolder is set up the same way, to show that being somewhere below the
  // folder is not enough.
  const fs::path outside = s_.t().home() / "elsewhere.bin";
  ASSERT_TRUE(write_file_bytes(outside, "x").has_value());
  fs::create_directories(folder() / "sub");
  ASSERT_TRUE(write_file_bytes(folder() / "sub" / "inner.bin", "x").has_value());
  put("readme.txt");
  struct Case {
    fs::path path;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {outside, "Refusing to use a file outside the transcription models directory."},
      {folder() / "sub" / "inner.bin",
       "Refusing to use a file outside the transcription models directory."},
      {folder() / "readme.txt", "Not a transcription model file."},
      {folder() / "sub", "Not a transcription model file."},
      {folder() / "missing.bin", "Cannot resolve model path: No such file or directory"},
      {folder() / ".." / "whisper" / "ggml-small.bin", ""},
  };
  // The one accepted case stands last, so the setting read after the loop is what that call
  // stored. Its path goes up and back down through "whisper", so it has to be resolved before it
  // can equal the plain path of the model.
  for (const auto& c : cases) {
    auto answer = s_.call("cmd_set_active_whisper_model", {{"path", c.path.string()}});
    EXPECT_EQ(answer.ok, c.error.empty()) << c.path;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.value, c.error) << c.path;
    }
  }
  // Stored as the listing names it, so it shows as active there.
  EXPECT_EQ(active(), model.string());
  EXPECT_EQ(s_.call("cmd_list_whisper_models").value[0]["active"], true);
}

TEST_F(SpeechModels, DeletionRefusesWhatIsNotAModelFileDirectlyInTheFolder) {
  const fs::path outside = s_.t().home() / "victim.bin";
  ASSERT_TRUE(write_file_bytes(outside, "x").has_value());
  fs::create_directories(folder() / "sub");
  ASSERT_TRUE(write_file_bytes(folder() / "sub" / "inner.bin", "x").has_value());
  // The link lies directly in the folder and has the right ending, but its target is outside.
  // Expecting the "outside" text for it means the path is judged after links are followed.
  fs::create_symlink(outside, folder() / "link.bin");
  const std::string outside_text =
      "Refusing to delete a file outside the transcription models directory.";
  struct Case {
    fs::path path;
    std::string error;
  };
  // The folder itself counts as outside because it is not an entry directly within itself. The
  // subfolder does pass the check of place and is then refused for not being a file, so the two
  // texts also show which check comes first.
  const Case cases[] = {
      {outside, outside_text},
      {folder() / "sub" / "inner.bin", outside_text},
      {folder() / "link.bin", outside_text},
      {folder(), outside_text},
      {folder() / "sub", "Refusing to delete a non-file path."},
      {folder() / "nothing.bin", "Cannot resolve model path: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto answer = s_.call("cmd_delete_whisper_model", {{"path", c.path.string()}});
    EXPECT_FALSE(answer.ok) << c.path;
    EXPECT_EQ(answer.value, c.error) << c.path;
  }
  // A refusal text alone would not show that the files were spared, so the targets are looked up
  // once all the cases have run.
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(folder() / "sub" / "inner.bin"));
}

TEST_F(SpeechModels, DeletingTheActiveModelFallsBackToTheFirstInstalledByName) {
  const fs::path b = put("ggml-b.bin");
  const fs::path a = put("ggml-a.bin");
  s_.set("whisper_model", b.string());
  // By name ggml-a.bin would come first, so getting b here shows that a valid stored choice wins
  // over the name order.
  EXPECT_EQ(find_whisper_model(app(), db()), b.string());
  // Named through "..", resolved into the folder.
  auto deleted = s_.call("cmd_delete_whisper_model",
                         {{"path", (folder() / ".." / "whisper" / "ggml-b.bin").string()}});
  ASSERT_TRUE(deleted.ok) << deleted.value;
  EXPECT_FALSE(fs::exists(b));
  // Deletion empties the setting and does not store the fallback in it. The model a is picked when
  // the lookup runs, so it has to be found anew each time.
  EXPECT_EQ(active(), "");
  EXPECT_EQ(find_whisper_model(app(), db()), a.string());
  // Removed behind the commands' back, which leaves neither a setting nor a file and so leads to
  // the error for having no model.
  fs::remove(a);
  EXPECT_EQ(find_whisper_model(app(), db()).error(), std::string(kNoTranscriptionModel));
}

// A stored choice that names a file outside the models folder (written behind the settings
// command's back) is never what the engine loads; an installed model is used instead.
TEST_F(SpeechModels, AStoredChoiceOutsideTheModelsFolderIsNotUsed) {
  const fs::path installed = put("ggml-a.bin");
  // Placed in the parent of the models folder so that the second spelling below,
  // folder/../ggml-evil.bin, reaches the same file.
  const fs::path outside = folder().parent_path() / "ggml-evil.bin";
  ASSERT_TRUE(write_file_bytes(outside, "not a model").has_value());
  // The second spelling begins with the text of the models folder yet leads out of it, so
  // comparing the start of the string without resolving ".." would let it through.
  for (const fs::path& stored : {outside, folder() / ".." / "ggml-evil.bin"}) {
    s_.set("whisper_model", stored.string());
    EXPECT_EQ(find_whisper_model(app(), db()), installed.string()) << stored;
  }
}

// The download against a loopback host, with a catalog whose one entry that host serves.
class SpeechModelDownload : public SpeechModels {
 protected:
  // Publishes the bytes at the peer and makes a one-entry catalog the app's own, so it must run
  // before the download command. The checksum is taken from `bytes`, so a planted partial file
  // with other content fails the check. `file` can carry another status, but its content is
  // overwritten.
  void serve(const std::string& bytes, ServedFile file = {}) {
    file.content = bytes;
    peer_.put("/ggml-test.bin", file);
    auto catalog = std::make_shared<WhisperCatalog>();
    catalog->host_base = peer_.base_url();
    catalog->entries = {{"test", "ggml-test.bin", peer_.base_url() + "/ggml-test.bin",
                         "A model for tests", testing::sha256_hex(bytes), 1000}};
    app().state().manage(catalog);
  }
  // Picks the payloads of the download's progress events out of everything the app emitted,
  // keeping their order, so front and back are the first and last reports.
  std::vector<Json> progress() {
    std::vector<Json> out;
    for (const auto& e : s_.t().events().events()) {
      if (e.name == "whisper-download-progress") out.push_back(e.payload);
    }
    return out;
  }
  FilePeer peer_;
};

TEST_F(SpeechModelDownload, ResumesAPartialFileVerifiesItAndMakesItActive) {
  const std::string bytes = testing::patterned_bytes(3 * 1048576 + 5);
  serve(bytes);
  // The first 1000000 bytes of the real content. They have to be genuine, because the checksum
  // covers the whole file and not just the part fetched now.
  put("ggml-test.bin.part", bytes.substr(0, 1000000));
  auto answer = s_.call("cmd_download_whisper_model", {{"name", "test"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  const fs::path installed = folder() / "ggml-test.bin";
  // The size expected is the length actually served, 3 * 1048576 + 5 = 3145733 bytes, not the 1000
  // written in the test catalog's entry.
  EXPECT_EQ(answer.value, (WhisperCatalogItem{"test", "ggml-test.bin", bytes.size(),
                                              "A model for tests", true, installed.string(), true})
                              .to_json());
  EXPECT_EQ(testing::sha256_hex(testing::slurp(installed)), testing::sha256_hex(bytes));
  EXPECT_FALSE(fs::exists(folder() / "ggml-test.bin.part"));
  // Shows a true resume: counting from zero, byte 1000000 is the first one the partial file lacks.
  // A full download would also end with a good file, so the result alone could not tell.
  EXPECT_EQ(peer_.requests().at(0).range, "bytes=1000000-");
  auto events = progress();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["filename"], "ggml-test.bin");
  // Progress counts the bytes that were already on disk, so even the first report lies above
  // 1000000 and the last one equals the total.
  EXPECT_GT(events.front()["downloaded"].get<std::uint64_t>(), 1000000u);
  EXPECT_EQ(events.back()["downloaded"], bytes.size());
  EXPECT_EQ(events.back()["total"], bytes.size());
  EXPECT_EQ(active(), installed.string());
}

TEST_F(SpeechModelDownload, ACorruptedDownloadIsDeletedAndNeverListed) {
  const std::string bytes = testing::patterned_bytes(200000);
  serve(bytes);
  std::string bad = bytes;
  // Flips one bit and leaves the length at 200000, so the size gives nothing away and the checksum
  // has to find the damage.
  bad[100] ^= 1;
  // Complete but wrong: the host answers 416, the check fails and the file goes.
  put("ggml-test.bin.part", bad);
  auto answer = s_.call("cmd_download_whisper_model", {{"name", "test"}});
  ASSERT_FALSE(answer.ok);
  EXPECT_TRUE(answer.value.get<std::string>().starts_with(
      "Transcription model failed integrity check; the file has been removed. Checksum "
      "mismatch for "))
      << answer.value;
  // The digest reported must be that of the damaged file, which shows that the bytes on disk were
  // hashed.
  EXPECT_NE(answer.value.get<std::string>().find("\n  actual:   " + testing::sha256_hex(bad)),
            std::string::npos)
      << answer.value;
  EXPECT_FALSE(fs::exists(folder() / "ggml-test.bin.part"));
  EXPECT_EQ(s_.call("cmd_list_whisper_models").value, Json::array());
  EXPECT_EQ(active(), std::nullopt);
  // The next call starts from its first byte and succeeds.
  ASSERT_TRUE(s_.call("cmd_download_whisper_model", {{"name", "test"}}).ok);
  // An empty range means the whole file was asked for: with the bad partial file gone there was
  // nothing to resume from.
  EXPECT_EQ(peer_.requests().back().range, "");
}

TEST_F(SpeechModelDownload, FailuresAnswerTheirTextsAndKeepThePreviousModel) {
  const fs::path previous = put("ggml-old.bin");
  s_.set("whisper_model", previous.string());
  ServedFile missing;
  missing.status = 404;
  serve("abc", missing);
  EXPECT_EQ(s_.call("cmd_download_whisper_model", {{"name", "test"}}).value,
            "Download error: HTTP 404 Not Found");
  // Names must match exactly. Another case or a space at either end makes the name unknown, and
  // the message repeats it unchanged, spaces included.
  for (const char* name : {"Test", " test", "small "}) {
    EXPECT_EQ(s_.call("cmd_download_whisper_model", {{"name", name}}).value,
              std::string("Unknown model: ") + name);
  }
  EXPECT_EQ(active(), previous.string());
}

// The real speech model through the real download path, then loaded from where it landed.
TEST_F(SpeechModelDownload, InstallsTheRealTinyModelThatThenTranscribes) {
  const std::string bytes = testing::slurp(testing::engine_file("models/ggml-tiny.en.bin"));
  // Stops early when the engine file is too short to be a real model, before a misleading failure
  // further down.
  ASSERT_GT(bytes.size(), 1000000u);
  serve(bytes);
  auto answer = s_.call("cmd_download_whisper_model", {{"name", "test"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  // The lookup is the one the other tests use for the stored choice, so the path it gives must be
  // the path the download answered with.
  auto model = find_whisper_model(app(), db());
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(*model, answer.value["installed_path"].get<std::string>());
  EXPECT_TRUE(WhisperModel::load(*model).has_value());
}

}  // namespace
}  // namespace tess
