// The speaker models: their status, the setting commands, and the download from a loopback host.
#include "speaker_id/models.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/db.hpp"
#include "support/archive_writer.hpp"
#include "support/file_peer.hpp"
#include "support/records_app.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveItem;

// Runs the speaker model commands and the download against a throwaway data folder, with a
// loopback host in place of the real one. Status and download judge presence differently: status
// accepts any entry under the expected name, while the download compares content with pinned
// digests. The fixture stores the host's address in the config, serves both files and sets
// matching pins; each test then spoils one part before calling the download. Order matters,
// because rebuilding the archive also renews its pin.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(SpeakerModelsStatus, EachFileCountsWhenAnyEntryIsThere) {
  testing::RecordsApp records;
  const auto dir = records.data_dir() / "speaker-models";
  // Asks the command afresh each time, so each expectation sees the disk as it is then.
  auto status = [&] { return records.call("cmd_sherpa_models_status").value; };
  // Comparing the dumped text pins the key names and their order as well as the values.
  EXPECT_EQ(status().dump(),
            R"({"segmentation_ready":false,"embedding_ready":false,"ready":false})");
  // A folder under the embedding model's name counts as the model.
  fs::create_directories(dir / "wespeaker_en_voxceleb_resnet34_LM.onnx");
  EXPECT_EQ(status().dump(),
            R"({"segmentation_ready":false,"embedding_ready":true,"ready":false})");
  EXPECT_FALSE(sherpa_models_ready(records.data_dir()));
  // One byte is enough: status looks at presence and leaves the content to the download's digest
  // check.
  write(dir / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx", "x");
  EXPECT_EQ(status().dump(), R"({"segmentation_ready":true,"embedding_ready":true,"ready":true})");
  EXPECT_TRUE(sherpa_models_ready(records.data_dir()));

  EXPECT_EQ(records.call("cmd_speakrs_supported").value, Json(false));
  EXPECT_EQ(records.call("cmd_speakrs_models_ready").value, Json(false));
  const auto separation = records.call("cmd_download_speakrs_models");
  EXPECT_FALSE(separation.ok);
  EXPECT_EQ(separation.value,
            Json("High-accuracy speaker separation is currently available on macOS only."));
}

TEST(DiarizeSetting, OnlyTheStoredTrueIsOn) {
  testing::RecordsApp records;
  EXPECT_EQ(records.call("cmd_get_diarize").value, Json(false));
  EXPECT_TRUE(records.call("cmd_set_diarize", {{"enabled", false}}).ok);
  // Switching off stores the text "false"; it does not remove the row.
  EXPECT_EQ(records.value<std::string>("SELECT value FROM app_config WHERE key = 'diarize'"),
            "false");
  EXPECT_EQ(records.call("cmd_get_diarize").value, Json(false));
  EXPECT_TRUE(records.call("cmd_set_diarize", {{"enabled", true}}).ok);
  EXPECT_EQ(records.call("cmd_get_diarize").value, Json(true));
  // These go straight into the config because the command takes a boolean. The comparison is
  // exact, so even "TRUE" reads as off.
  for (const char* other : {"TRUE", "1", "yes"}) {
    ASSERT_TRUE(set_config_value(records.db(), "diarize", other).has_value());
    EXPECT_EQ(records.call("cmd_get_diarize").value, Json(false)) << other;
  }
}

// A loopback host serving a small embedding "model" and a segmentation archive whose pins the
// test sets, so every branch can be reached with files of a few bytes.
class SpeakerModelDownload : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture, so no test finds models installed by another.
  void SetUp() override {
    ASSERT_TRUE(set_config_value(records.db(), "llama_download_base", peer.base_url()).has_value());
    peer.put(sources.embedding_path, embedding);
    set_archive({{"sherpa-onnx-pyannote-segmentation-3-0/", "", 0755},
                 {"sherpa-onnx-pyannote-segmentation-3-0/model.onnx", segmentation}});
    sources.embedding_pin = testing::sha256_hex(embedding);
    sources.segmentation_pin = testing::sha256_hex(segmentation);
  }

  // Replaces the served bytes and their pin together, so a new archive passes the digest check and
  // a failure must come from a later step. A test that wants a digest mismatch has to change the
  // pin after this call.
  void set_archive(const std::vector<ArchiveItem>& items) {
    const auto path = scratch.path() / "archive.tar.bz2";
    testing::write_tar_bz2(path, items);
    const auto bytes = testing::slurp(path);
    peer.put(sources.segmentation_archive_path, bytes);
    sources.segmentation_archive_pin = testing::sha256_hex(bytes);
  }
  // Sources are passed at call time, so changes a test makes to paths or pins apply from the next
  // call.
  std::expected<void, std::string> download() {
    return download_sherpa_models(records.test().app(), records.db(), sources);
  }
  std::size_t requests_for(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : peer.requests()) n += r.path == path ? 1 : 0;
    return n;
  }
  fs::path dir() const { return records.data_dir() / "speaker-models"; }
  fs::path embedding_file() const { return dir() / "wespeaker_en_voxceleb_resnet34_LM.onnx"; }
  fs::path segmentation_file() const {
    return dir() / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx";
  }

  testing::RecordsApp records;
  testing::FilePeer peer;
  testing::TempDir scratch;
  // The paths keep their defaults; SetUp replaces all three pins with digests of the tiny files.
  SpeakerModelSources sources;
  const std::string embedding = "embedding model bytes";
  const std::string segmentation = "segmentation model bytes";
};

TEST_F(SpeakerModelDownload, FetchesBothThenNeedsNoRequest) {
  ASSERT_TRUE(download().has_value());
  EXPECT_EQ(testing::slurp(embedding_file()), embedding);
  EXPECT_EQ(testing::slurp(segmentation_file()), segmentation);
  EXPECT_FALSE(fs::exists(dir() / "segmentation.tar.bz2"));
  EXPECT_FALSE(fs::exists(dir() / "wespeaker_en_voxceleb_resnet34_LM.onnx.part"));
  for (const auto& r : peer.requests()) {
    // A first download asks for whole files and sends no token.
    EXPECT_TRUE(r.range.empty());
    EXPECT_TRUE(r.token.empty());
  }
  const auto before = peer.requests().size();
  ASSERT_TRUE(download().has_value());
  EXPECT_EQ(peer.requests().size(), before) << "both present: no request";
}

TEST_F(SpeakerModelDownload, BadArchiveDigestDeletesItAndKeepsTheEmbeddingModel) {
  // 63 zeros and a 1 make the 64 hex characters of a SHA-256 digest, so the pin is well formed and
  // only the comparison can fail.
  sources.segmentation_archive_pin = std::string(63, '0') + "1";
  auto first = download();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().starts_with(
      "Speaker segmentation tarball failed integrity check; the file has been removed. "
      "Checksum mismatch for "))
      << first.error();
  EXPECT_NE(first.error().find("\n  expected: " + sources.segmentation_archive_pin + "\n  actual:   "),
            std::string::npos)
      << first.error();
  EXPECT_FALSE(fs::exists(dir() / "segmentation.tar.bz2"));
  EXPECT_EQ(testing::slurp(embedding_file()), embedding);

  // The next call fetches only the archive.
  set_archive({{"sherpa-onnx-pyannote-segmentation-3-0/model.onnx", segmentation}});
  // This archive has no entry for the folder itself, so the install must create it.
  ASSERT_TRUE(download().has_value());
  // The embedding model was kept from the failed call, hence one request; the archive was asked
  // for once per call, hence two.
  EXPECT_EQ(requests_for(sources.embedding_path), 1u);
  EXPECT_EQ(requests_for(sources.segmentation_archive_path), 2u);
}

TEST_F(SpeakerModelDownload, BadEmbeddingDigestLeavesNothingUnderTheModelsName) {
  // Only the served bytes change. The pin still belongs to the original content.
  peer.put(sources.embedding_path, std::string("tampered"));
  auto result = download();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with(
      "Speaker embedding model failed integrity check; the file has been removed. Checksum "
      "mismatch for "))
      << result.error();
  EXPECT_FALSE(fs::exists(embedding_file()));
  EXPECT_FALSE(fs::exists(dir() / "wespeaker_en_voxceleb_resnet34_LM.onnx.part"));
}

TEST_F(SpeakerModelDownload, InterruptedTransferIsNeverTakenAsPresent) {
  testing::ServedFile cut(embedding);
  cut.drop_always = true;
  // The cut comes after 5 of the 21 bytes, leaving a partial file that must not appear under the
  // model's name.
  cut.drop_first_after = 5;
  peer.put(sources.embedding_path, cut);
  EXPECT_FALSE(download().has_value());
  EXPECT_FALSE(fs::exists(embedding_file()));

  // A file already there that is not the pinned model is replaced, not trusted.
  write(embedding_file(), "left over from an old version");
  peer.put(sources.embedding_path, embedding);
  ASSERT_TRUE(download().has_value());
  EXPECT_EQ(testing::slurp(embedding_file()), embedding);
}

TEST_F(SpeakerModelDownload, ErrorStatusNamesTheAddress) {
  testing::ServedFile missing;
  missing.status = 404;
  peer.put(sources.embedding_path, missing);
  auto result = download();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "Download error 404 Not Found: " + peer.base_url() + sources.embedding_path);
}

// The pins match these archives, so the refusal comes from extraction and not from the digest
// check.
TEST_F(SpeakerModelDownload, UnsafeArchivesAreRefused) {
  const struct {
    const char* name;
    std::vector<ArchiveItem> items;
  } cases[] = {
      {"climbs out",
       {{"sherpa-onnx-pyannote-segmentation-3-0/../../escaped.onnx", "x"},
        {"sherpa-onnx-pyannote-segmentation-3-0/model.onnx", "segmentation model bytes"}}},
      {"absolute", {{"/tmp/tess-absolute-entry.onnx", "x"}}},
      {"link", {{"sherpa-onnx-pyannote-segmentation-3-0/model.onnx", "/etc/passwd", 0777, true}}},
  };
  for (const auto& c : cases) {
    // The archive left by the previous case does not match the new pin, so it cannot stand in for
    // this one.
    set_archive(c.items);
    auto result = download();
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(result.error().starts_with("Failed to extract tarball: ")) << result.error();
    // In the first case the model entry itself is valid, yet it must not be installed from a
    // refused archive.
    EXPECT_FALSE(fs::exists(segmentation_file())) << c.name;
    EXPECT_TRUE(fs::exists(dir() / "segmentation.tar.bz2")) << c.name << ": the archive stays";
    // From the model's folder inside speaker-models, two steps up lead to the data folder, where
    // the climbing entry would land.
    EXPECT_FALSE(fs::exists(records.data_dir() / "escaped.onnx"));
    EXPECT_FALSE(fs::exists(dir() / "escaped.onnx"));
    EXPECT_FALSE(fs::exists("/tmp/tess-absolute-entry.onnx"));
  }
}

// A local install reads the models from a prepared folder through file:// addresses.
TEST_F(SpeakerModelDownload, InstallsFromALocalFolder) {
  const auto folder = scratch.path() / "cache";
  fs::create_directories(folder);
  auto put = [](const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  };
  // The leading slash is dropped because joining a path with an absolute one discards the left
  // side, and the file would land outside the folder.
  put(folder / sources.embedding_path.substr(1), embedding);
  // Reuses the archive SetUp wrote, whose digest is already pinned.
  put(folder / sources.segmentation_archive_path.substr(1),
      testing::slurp(scratch.path() / "archive.tar.bz2"));
  ASSERT_TRUE(
      set_config_value(records.db(), "llama_download_base", "file://" + folder.string()).has_value());
  ASSERT_TRUE(download().has_value()) << download().error();
  EXPECT_EQ(testing::slurp(embedding_file()), embedding);
  EXPECT_EQ(testing::slurp(segmentation_file()), segmentation);
  // The file address replaced the host's in the config, so the host must hear nothing.
  EXPECT_TRUE(peer.requests().empty());

  // Without this the installed models would count as present and the missing source would go
  // unnoticed.
  fs::remove_all(dir());
  fs::remove(folder / sources.embedding_path.substr(1));
  auto missing = download();
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(fs::exists(embedding_file()));
  EXPECT_FALSE(fs::exists(dir() / "wespeaker_en_voxceleb_resnet34_LM.onnx.part"));
}

// Digest and extraction both succeed here; the check for the model file afterwards is what fails.
TEST_F(SpeakerModelDownload, ArchiveWithoutTheModel) {
  set_archive({{"sherpa-onnx-pyannote-segmentation-3-0/readme.txt", "no model here"}});
  auto result = download();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Model files not found after download — extraction may have failed");
  // Other content of such an archive must not stay behind in the models folder either.
  EXPECT_FALSE(fs::exists(dir() / "sherpa-onnx-pyannote-segmentation-3-0" / "readme.txt"));
}

}  // namespace
}  // namespace tess
