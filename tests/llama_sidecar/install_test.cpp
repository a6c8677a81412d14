/*
 * Tests the installation of the notes server, its CPU build and the models, with files served by a
 * local peer. A download is checked against the pin in its catalog entry, put in place, and
 * recorded in a side file; a later call compares that side file with the catalog to decide whether
 * anything must be fetched. The fixture prepares the catalog first and hands it over in start(),
 * so a test that needs another file or pin changes catalog_ before that call. The last test
 * installs from a local folder through the default catalog instead.
 */
#include <gtest/gtest.h>

#include "support/llama_app.hpp"

namespace tess {
namespace {

using testing::ArchiveItem;
using testing::LlamaApp;

// A shell script stands in for the server: it prints a device listing without devices, and its
// short text makes the installed file easy to compare.
constexpr const char* kFakeServer = "#!/bin/sh\necho 'Available devices:'\necho '  (none)'\n";

// Serves a small server archive, a CPU archive and two models, and keeps their catalog entries.
// The application is not started by the constructor, which leaves room to alter the catalog.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    // The archive has a top folder, which the install must strip: the files are expected directly
    // in the llama folder.
    catalog_.server =
        t_.put_zip("/server.zip", {{"llama-b11434-bin-linux/llama-server", kFakeServer, 0755},
                                   {"llama-b11434-bin-linux/LICENSE", "MIT"}});
    catalog_.cpu_server = t_.put_zip("/cpu.zip", {{"bin/llama-server", kFakeServer, 0755}});
    // Two MiB and five bytes, so that a connection cut after one MiB stops partway through the
    // file.
    model_ = testing::patterned_bytes(2 * 1048576 + 5);
    catalog_.lite = t_.put_file("/lite.gguf", model_);
    // The suffix gives Pro other bytes, and so another digest, than Lite.
    catalog_.pro = t_.put_file("/pro.gguf", model_ + "pro");
  }
  void start() { t_.start(catalog_); }
  std::filesystem::path llama() { return llama_dir(t_.app()); }
  // Counts the requests so far; tests compare the number before and after a call to see whether it
  // fetched anything.
  std::size_t requests() { return t_.peer().requests().size(); }

  LlamaApp t_;
  LlamaCatalog catalog_;
  std::string model_;
};

TEST_F(InstallTest, TheServerLandsFlatWithItsSideFileAndASecondCallDoesNothing) {
  start();
  ASSERT_TRUE(ensure_llama_server(t_.app(), t_.db()));
  EXPECT_EQ(testing::slurp(llama() / "llama-server"), kFakeServer);
  EXPECT_EQ(testing::slurp(llama() / "LICENSE"), "MIT");
  // The side file holds the pin of the downloaded archive, not a digest of the unpacked
  // executable.
  EXPECT_EQ(testing::slurp(llama() / "llama-server.sha256"), catalog_.server.pin);
  EXPECT_FALSE(std::filesystem::exists(llama() / "llama-server.zip"));
  EXPECT_FALSE(std::filesystem::exists(llama() / "server-extract-tmp"));
  EXPECT_TRUE(llama_server_verified(t_.app()));
  EXPECT_EQ(t_.steps(), (std::vector<std::string>{"download-server"}));

  // The second call must find the side file in agreement with the catalog and return without a
  // request or an event.
  const auto before = requests();
  const auto events = t_.test().events().events().size();
  ASSERT_TRUE(ensure_llama_server(t_.app(), t_.db()));
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(t_.test().events().events().size(), events);
}

TEST_F(InstallTest, ABareExecutableFromALocalSourceIsInstalledAsTheServer) {
  // The literal is split because a hex escape takes in as many hex digits as follow: in "\x7fELF"
  // the E would become part of the escape.
  const std::string elf = std::string(
                              "\x7f"
                              "ELF") +
                          testing::patterned_bytes(5000);
  catalog_.server = t_.put_file("/llama-server-b11434-linux-x64-cpu", elf);
  start();
  ASSERT_TRUE(ensure_llama_server(t_.app(), t_.db()));
  // Here the download is the executable itself, so the pin matches the installed file directly.
  EXPECT_EQ(testing::sha256_hex(testing::slurp(llama() / "llama-server")), catalog_.server.pin);
  // A bare file carries no mode as a zip entry does, so the install itself has to make it
  // executable.
  const auto perms = std::filesystem::status(llama() / "llama-server").permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
  EXPECT_TRUE(llama_server_verified(t_.app()));
}

TEST_F(InstallTest, AReinstallClearsTheOldBuildTheCpuBuildAndTheMarkerButKeepsTheLog) {
  start();
  std::filesystem::create_directories(llama());
  for (const char* name :
       {"llama-server", "llama-server-cpu", "use-cpu-fallback", "llama-server.log"}) {
    ASSERT_TRUE(write_file_bytes(llama() / name, "old"));
  }
  // The old executable is present, but its side file names a different pin, and that is what
  // causes the reinstall.
  ASSERT_TRUE(
      write_file_bytes(llama() / "llama-server.sha256", std::string(64, 'b')));  // another pin
  ASSERT_TRUE(ensure_llama_server(t_.app(), t_.db()));
  EXPECT_EQ(testing::slurp(llama() / "llama-server"), kFakeServer);
  EXPECT_FALSE(std::filesystem::exists(llama() / "llama-server-cpu"));
  EXPECT_FALSE(std::filesystem::exists(cpu_fallback_marker_path(t_.app())));
  EXPECT_EQ(testing::slurp(llama() / "llama-server.log"), "old");
}

TEST_F(InstallTest, AServerArchiveThatFailsItsPinIsDeletedAndNothingCountsAsInstalled) {
  // The pin has the right length and form but is wrong, so the archive arrives whole and only the
  // digest comparison can reject it.
  catalog_.server.pin = std::string(63, 'c') + "d";
  start();
  auto result = ensure_llama_server(t_.app(), t_.db());
  ASSERT_FALSE(result);
  // The user's sentence: the path and the digests are for the log, not the screen.
  EXPECT_EQ(result.error(),
            "Notes engine failed integrity check; the file has been removed. Check the internet "
            "connection, then try the download again.");
  EXPECT_FALSE(std::filesystem::exists(llama() / "llama-server.zip"));
  EXPECT_FALSE(llama_server_exists(t_.app()));
  EXPECT_FALSE(llama_server_verified(t_.app()));
}

TEST_F(InstallTest, AModelDownloadCutTwiceLeavesNothingInstalledAndTheNextCallStartsFromZero) {
  start();
  testing::ServedFile cut{model_};
  // The transfer breaks after 1,048,576 of 2,097,157 bytes. With drop_always the retry is cut as
  // well, so the call runs out of attempts.
  cut.drop_first_after = 1048576;
  cut.drop_always = true;
  t_.peer().put("/lite.gguf", cut);
  std::filesystem::create_directories(models_dir(t_.app()));
  // The model file under this older name is removed even though the new download fails, as checked
  // below.
  ASSERT_TRUE(write_file_bytes(models_dir(t_.app()) / "tessarine-notes.gguf", "legacy"));
  const auto model = notes_model_path(t_.app(), NotesModel::Lite);
  auto failed = ensure_notes_model(t_.app(), t_.db(), NotesModel::Lite);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Download interrupted: ")) << failed.error();
  EXPECT_FALSE(std::filesystem::exists(model));
  EXPECT_FALSE(notes_model_verified(t_.app(), NotesModel::Lite));
  EXPECT_FALSE(std::filesystem::exists(models_dir(t_.app()) / "tessarine-notes.gguf"));

  t_.peer().put("/lite.gguf", {model_});
  // The count before the call is also the index of the call's first request. An empty range there
  // means that nothing of the broken transfer was resumed.
  const auto before = t_.peer().requests().size();
  ASSERT_TRUE(ensure_notes_model(t_.app(), t_.db(), NotesModel::Lite));
  EXPECT_EQ(t_.peer().requests().at(before).range, "");  // from byte 0
  EXPECT_EQ(testing::sha256_hex(testing::slurp(model)), testing::sha256_hex(model_));
  EXPECT_TRUE(notes_model_verified(t_.app(), NotesModel::Lite));
  EXPECT_EQ(t_.steps().back(), "verify-model");
}

TEST_F(InstallTest, AModelThatFailsItsPinIsRemovedAndTheSentenceNamesNeitherPathNorDigest) {
  // The digest of other content: the model downloads completely and then fails the comparison.
  catalog_.pro.pin = testing::sha256_hex("something else");
  start();
  auto result = ensure_notes_model(t_.app(), t_.db(), NotesModel::Pro);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Notes model failed integrity check; the file has been "
                                         "removed. "))
      << result.error();
  EXPECT_EQ(result.error().find(models_dir(t_.app()).string()), std::string::npos);
  EXPECT_EQ(result.error().find(catalog_.pro.pin), std::string::npos);
  // An empty folder means that neither the model nor a partial download nor a side file stayed
  // behind.
  EXPECT_TRUE(std::filesystem::is_empty(models_dir(t_.app())));
}

TEST_F(InstallTest, ACpuArchiveWithoutTheServerSaysSoAndLeavesNoTemporaryFolder) {
  // This replaces the catalog entry together with its pin, so the archive passes the integrity
  // check and the failure comes from its contents.
  catalog_.cpu_server = t_.put_zip("/cpu.zip", {{"bin/README", "no server here"}});
  start();
  auto result = install_cpu_fallback(t_.app(), t_.db());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "CPU fallback zip did not contain llama-server — archive may have changed layout");
  EXPECT_FALSE(std::filesystem::exists(llama() / "cpu-extract-tmp"));
  EXPECT_FALSE(std::filesystem::exists(llama() / "llama-server-cpu.zip"));
}

TEST_F(InstallTest, TheCpuBuildIsInstalledWithItsOwnSideFile) {
  start();
  ASSERT_TRUE(install_cpu_fallback(t_.app(), t_.db()));
  EXPECT_EQ(testing::slurp(cpu_server_path(t_.app())), kFakeServer);
  EXPECT_TRUE(cpu_server_verified(t_.app()));
  // A CPU build whose side file no longer matches is fetched again.
  ASSERT_TRUE(write_file_bytes(llama() / "llama-server-cpu.sha256", std::string(64, 'e')));
  const auto before = requests();
  ASSERT_TRUE(install_cpu_fallback(t_.app(), t_.db()));
  // More requests show that the mismatching side file caused a new download, although the
  // executable was still there.
  EXPECT_GT(requests(), before);
  EXPECT_TRUE(cpu_server_verified(t_.app()));
}

TEST_F(InstallTest, TheDownloadCommandAndTheStatusCommands) {
  start();
  // One command fetches both the server and the Lite model, as the status below confirms.
  auto answer = t_.test().call("cmd_download_llama_model", {{"tier", "lite"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, nullptr);
  const auto before = requests();
  const auto events = t_.test().events().events().size();
  answer = t_.test().call("cmd_download_llama_model", {{"tier", "lite"}});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(requests(), before);  // all present and verified: nothing fetched, nothing told
  EXPECT_EQ(t_.test().events().events().size(), events);

  auto status = t_.test().call("cmd_llama_model_status");
  EXPECT_EQ(status.value["model_downloaded"], true);
  EXPECT_EQ(status.value["server_downloaded"], true);
  EXPECT_EQ(status.value["pro_downloaded"], false);
  // The path is reported even though Pro is not installed.
  EXPECT_EQ(status.value["pro_path"], notes_model_path(t_.app(), NotesModel::Pro).string());

  // Side files: blanks around the pin still match; another digest or upper case does not.
  const auto side = models_dir(t_.app()) / "google_gemma-4-E2B-it-Q4_K_M.gguf.sha256";
  struct Case {
    std::string text;
    bool update;
  };
  for (const auto& c :
       {Case{" " + catalog_.lite.pin + "\n", false}, Case{testing::sha256_hex("x"), true},
        Case{catalog_.lite.pin.substr(0, 60) + "ABCD", true}}) {
    // Only the side file changes while the model stays as it is, so the answer follows the
    // recorded pin and not a new digest of the model.
    ASSERT_TRUE(write_file_bytes(side, c.text));
    EXPECT_EQ(t_.test().call("cmd_needs_model_update").value, c.update) << c.text;
  }
  // The side file still holds the mismatching text of the last case, so the answer below turns
  // false only because the model is gone.
  std::filesystem::remove(notes_model_path(t_.app(), NotesModel::Lite));
  EXPECT_EQ(t_.test().call("cmd_needs_model_update").value, false);  // an absent model never counts
}

TEST_F(InstallTest, BelowTheMemoryFloorTheServerIsInstalledButNoModel) {
  auto tuning = LlamaApp::quick_tuning();
  // Reports 4 GiB of memory, below the 5 GB floor. The tuning has to be in place before the
  // application starts.
  tuning.total_memory = [] { return 4ull << 30; };
  t_.start(catalog_, tuning);
  auto answer = t_.test().call("cmd_download_llama_model");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(
      answer.value,
      "Not enough memory to run the Note Generation AI Model. The minimum is 5 GB of RAM; this "
      "device has 4.0 GB total.");
  // The server was installed before the memory test refused the model, so it remains although the
  // command failed.
  EXPECT_TRUE(llama_server_verified(t_.app()));
  EXPECT_FALSE(has_llama_model(t_.app()));
  EXPECT_TRUE(t_.test().call("cmd_download_llama_model", {{"tier", "pro"}}).ok);  // no memory test
  EXPECT_TRUE(notes_model_verified(t_.app(), NotesModel::Pro));
  // Having the Pro model on disk does not lift the floor for ensure_llama, which still fails.
  EXPECT_FALSE(ensure_llama(t_.app(), t_.db()));
}

TEST(LocalDownloadSource, TheDefaultCatalogInstallsTheSetUpsServerAndModel) {
  const auto source = testing::engines_dir().parent_path() / "download-source";
  ASSERT_TRUE(std::filesystem::exists(source / "manifest.json"))
      << source << " (made by scripts/engines.sh)";
  LlamaApp t;
  // The download base is stored before the application starts, which points the default catalog at
  // the local folder instead of the network.
  ASSERT_TRUE(set_config_value(t.db(), kDownloadBaseKey, "file://" + source.string()));
  t.start(default_llama_catalog());
  auto server = ensure_llama_server(t.app(), t.db());
  ASSERT_TRUE(server) << server.error();
  auto model = ensure_notes_model(t.app(), t.db(), NotesModel::Lite);
  ASSERT_TRUE(model) << model.error();
  EXPECT_TRUE(llama_server_verified(t.app()));
  EXPECT_TRUE(notes_model_verified(t.app(), NotesModel::Lite));
  // The installed executable is the one the application pins, so it may be launched.
  auto executable = check_server_executable(t.app(), false);
  EXPECT_TRUE(executable) << executable.error();
  // Runs the installed server for real, with a limit of 20 seconds, and looks for its build number
  // in the output.
  auto version = run_and_capture(server_path(t.app()), {"--version"}, std::chrono::seconds(20));
  ASSERT_TRUE(version);
  EXPECT_NE(version->output.find("11434"), std::string::npos) << version->output;
}

}  // namespace
}  // namespace tess
