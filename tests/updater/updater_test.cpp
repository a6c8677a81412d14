/*
 * Checks the updater from comparing versions and verifying signatures to replacing an installation
 * folder on disk. The install tests share a fixture with a loopback HTTPS server, a signing key
 * and an old installation in a temporary folder. A test first publishes a package, which puts the
 * archive and a signed manifest on the server, and then asks the updater to check or install.
 * Refusals are judged twice, by their text and by comparing the folder's files before and after.
 * The last test runs the same flow through the app's commands.
 */
#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/archive_writer.hpp"
#include "support/http_peer.hpp"
#include "support/test_app.hpp"
#include "support/update_peer.hpp"

namespace tess::updater {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveItem;
using testing::HttpsPeer;
using testing::LoopbackCertificate;
using testing::MinisignKey;
using testing::PeerAnswer;
using testing::TempDir;

// Creates missing parent folders first. The stream is a temporary, so it is closed and its content
// flushed by the end of the statement, before a test reads the file.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every file under `folder` with its content, for comparing a tree before and after.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  // Keyed by relative path and sorted, so two snapshots compare equal whatever order the directory
  // is walked in. Permissions and empty folders are not part of it.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), folder).string()] = testing::read_all(entry.path());
    }
  }
  return files;
}

// Numeric parts compare as numbers, so 1.10.0 is above 1.9.9 and beta.2 is below beta.10. A
// pre-release ranks below its release, and a numeric identifier below a word. A leading "v", a
// missing third part and build data make no difference.
TEST(UpdateVersions, OrderFollowsSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  for (const Case& c : std::vector<Case>{
           {"1.4.1", "1.4.0", 1},
           {"1.10.0", "1.9.9", 1},
           {"2.0.0", "1.99.99", 1},
           {"1.4.0", "1.4.0", 0},
           {"v1.4.0", "1.4.0", 0},
           {"1.4", "1.4.0", 0},
           {"1.4.0+build.7", "1.4.0", 0},
           {"1.4.0-beta.1", "1.4.0", -1},
           {"1.4.0-beta.2", "1.4.0-beta.10", -1},
           {"1.4.0-beta", "1.4.0-alpha", 1},
           {"1.4.0-1", "1.4.0-alpha", -1},
           {"1.3.9", "1.4.0", -1},
       }) {
    auto order = compare_versions(c.a, c.b);
    ASSERT_TRUE(order) << c.a << " vs " << c.b;
    // Reduces the result to -1, 0 or 1, so the test depends on the sign of the order and not on
    // its size.
    EXPECT_EQ((*order > 0) - (*order < 0), c.order) << c.a << " vs " << c.b;
  }
  // These give no order at all instead of a default one. Among them are a fourth part, a leading
  // zero and a dash with nothing after it.
  for (const char* bad : {"", "latest", "1.x.0", "1.4.0.1", "01.4.0", "1.4.0-"}) {
    EXPECT_FALSE(compare_versions(bad, "1.4.0")) << bad;
  }
}

// Holds a package on disk and a key to sign it with, so each case varies the signature while the
// file stays the same.
class UpdateSignature : public ::testing::Test {
 protected:
  void SetUp() override { write_file(package_, content_); }
  // Goes through the parser with the key in the form used in the settings, so the verification
  // tests use a key read the way the updater reads it.
  PublicKey trusted() {
    auto parsed = parse_public_key(key_.public_setting());
    EXPECT_TRUE(parsed) << parsed.error();
    return *parsed;
  }
  TempDir dir_;
  // Members are initialised in the order they are declared, so dir_ has to stay above this line.
  fs::path package_ = dir_.path() / "package.tar.bz2";
  std::string content_ = std::string(200000, 'x') + "the package";
  MinisignKey key_;
};

TEST_F(UpdateSignature, AcceptsBothFormsOfAGoodSignatureAndRefusesEveryAlteration) {
  const PublicKey key = trusted();
  MinisignKey same_id_other_key;  // the same key id, but not the same key
  std::string altered = content_;
  // The first 200000 bytes are all 'x', so this really changes the content, by a single byte and
  // without changing the length.
  altered[1000] = 'y';
  std::string swapped_comment = key_.sign(content_);
  // "timestamp:1765800000" is 20 characters long, and so is its replacement. The signature over
  // the file stays good, so the refusal must come from the part that covers the trusted comment.
  // Should the text not be found, replace() throws and the test fails.
  swapped_comment.replace(swapped_comment.find("timestamp:1765800000"), 20, "timestamp:1865800000");
  struct Case {
    const char* what;
    std::string signature;
    // nullopt means the signature must be accepted.
    std::optional<std::string_view> refusal;
  };
  // A key with the same id gets as far as the signature check and fails there, while an unknown id
  // is turned away as untrusted. The two need different texts, so the id must be compared before
  // the signature is judged.
  for (const Case& c : std::vector<Case>{
           {"prehashed", key_.sign(content_, true), std::nullopt},
           {"legacy", key_.sign(content_, false), std::nullopt},
           {"base64 of the file, as manifests carry it", testing::base64(key_.sign(content_)),
            std::nullopt},
           {"signature of other bytes", key_.sign(altered), kSignatureMismatch},
           {"legacy signature of other bytes", key_.sign(altered, false), kSignatureMismatch},
           {"trusted comment changed", swapped_comment, kSignatureMismatch},
           {"another key with the same id", same_id_other_key.sign(content_), kSignatureMismatch},
           {"an unknown key", MinisignKey("\x01\x02\x03\x04\x05\x06\x07\x08").sign(content_),
            kUntrustedKey},
           {"not a signature", "untrusted comment: x\nAAAA\n", kMalformedSignature},
           {"empty", "", kMalformedSignature},
       }) {
    auto verified = verify_file(package_, c.signature, key);
    if (!c.refusal) {
      EXPECT_TRUE(verified) << c.what << ": " << verified.error();
    } else {
      ASSERT_FALSE(verified) << c.what;
      EXPECT_EQ(verified.error(), *c.refusal) << c.what;
    }
  }
}

TEST_F(UpdateSignature, PublicKeyIsReadFromTheSettingOrTheKeyFile) {
  const PublicKey from_setting = trusted();
  auto from_file = parse_public_key(key_.public_file());
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->key, from_setting.key);
  EXPECT_EQ(from_file->key_id, from_setting.key_id);
  // The last value decodes to 42 bytes, the length of a minisign key (2 for the algorithm, 8 for
  // the id, 32 for the key), but starts with "EE" instead of "Ed". Checking the length alone would
  // accept it. "Ed123" has the right start and is too short.
  for (std::string bad : {std::string(), std::string("not a key"),
                          testing::base64("untrusted comment: x\n" + testing::base64("Ed123") + "\n"),
                          // a signature line where the key should be
                          "untrusted comment: x\n" + testing::base64(std::string(42, 'E')) + "\n"}) {
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  }
}

// A release server with a signed package, and an installation of the running version.
class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(installation_ / kInstallationMarker, "");
    write_file(installation_ / "tessarine", "old program");
    // This file is absent from the new package, so its disappearance after an update shows that
    // the folder was replaced and not merged.
    write_file(installation_ / "resources/old-only.txt", "old resource");
    settings_.endpoint = peer_.url("/latest.json");
    settings_.public_key = key_.public_setting();
    // Makes the updater accept the test peer's own certificate. Without it the connection is
    // refused, as a test below checks.
    settings_.ca_file = cert_.pem_file().string();
    settings_.connect_timeout = std::chrono::seconds(5);
    settings_.manifest_timeout = std::chrono::seconds(5);
  }

  // The marker must stay the first item, because the test of an unmarked package removes it with
  // erase(begin()). The mode 0755 is needed for the check that the installed program can be run.
  static std::vector<ArchiveItem> new_installation() {
    return {{std::string(kInstallationMarker), ""},
            {"tessarine", "new program", 0755},
            {"resources/new.txt", "new resource"}};
  }

  // The trusted comment the release tooling signs: what the package is.
  static std::string comment_for(const std::string& version, const std::string& platform = "linux-x86_64",
                                 const std::string& file = "package") {
    // Fields are separated by tabs, as in "file:package", tab, "version:1.5.0". The default file
    // name is the one the package is served under, and tests pass another value to make one field
    // disagree with the offer.
    return "timestamp:1765800000\tfile:" + file + "\tversion:" + version + "\tplatform:" + platform;
  }

  // Publishes `version` with a package made of `items`, signed over `signed_bytes` instead of the
  // package (for a signature that does not match it) and with `comment` instead of the one that
  // names this package, when given.
  void publish(const std::string& version, const std::vector<ArchiveItem>& items,
               std::optional<std::string> signed_bytes = std::nullopt,
               std::optional<std::string> comment = std::nullopt) {
    const fs::path archive = dir_.path() / ("package-" + version + ".tar.bz2");
    testing::write_archive(archive, items, testing::ArchiveKind::TarBz2);
    // The archive is read back from disk, so the bytes served and the bytes signed are the same
    // unless the caller asks for a mismatch.
    const std::string package = testing::read_all(archive);
    peer_.serve("/package", {200, package});
    Json manifest = {{"version", version},
                     {"notes", "**Faster notes**\n- One\n- Two"},
                     {"pub_date", "2026-11-01T10:00:00Z"},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", peer_.url("/package")},
                         {"signature", testing::base64(key_.sign(signed_bytes.value_or(package), true,
                                                                 comment.value_or(comment_for(version))))}}}}}};
    // Publishing again replaces both answers on the server, which lets a test loop over several
    // offers with one peer.
    peer_.serve("/latest.json", {200, manifest.dump()});
  }

  // The order of these members matters: the certificate is written into dir_, and the peer is
  // started with the certificate. Both must exist before SetUp asks the peer for its address.
  TempDir dir_;
  fs::path installation_ = dir_.path() / "Tessarine";
  LoopbackCertificate cert_{dir_.path() / "peer.pem"};
  HttpsPeer peer_{cert_};
  MinisignKey key_;
  UpdaterSettings settings_;
};

TEST_F(UpdateInstall, OffersOnlyAStrictlyNewerVersionWithItsNotes) {
  struct Case {
    std::string manifest_version;
    int status;
    bool offered;
  };
  // 1.4.0-rc.1 is a pre-release of the running version and therefore older than it. The last case
  // has a newer version published but a server that answers 204, which means no update.
  for (const Case& c : std::vector<Case>{{"1.5.0", 200, true},
                                         {"1.4.0", 200, false},
                                         {"1.3.9", 200, false},
                                         {"1.4.0-rc.1", 200, false},
                                         {"1.5.0", 204, false}}) {
    publish(c.manifest_version, new_installation());
    // Has to follow publish(), which would otherwise put the manifest back in place of the 204
    // answer.
    if (c.status == 204) peer_.serve("/latest.json", {204, ""});
    auto found = check_for_update(settings_, "1.4.0", {{"X-Tessarine-Version", "1.4.0"}});
    // Having nothing to offer is a success with an empty optional inside. An error is kept for a
    // check that could not be made.
    ASSERT_TRUE(found) << c.manifest_version << ": " << found.error();
    ASSERT_EQ(found->has_value(), c.offered) << c.manifest_version << " " << c.status;
    if (c.offered) {
      EXPECT_EQ((*found)->version, "1.5.0");
      EXPECT_EQ((*found)->notes, "**Faster notes**\n- One\n- Two");
      EXPECT_EQ((*found)->date, "2026-11-01T10:00:00Z");
    }
  }
  auto seen = peer_.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().path, "/latest.json");
  EXPECT_EQ(seen.back().headers.find("X-Tessarine-Version")->second, "1.4.0");
}

TEST_F(UpdateInstall, NothingLeavesTheMachineWithoutAnHttpsEndpointOrWithoutAKey) {
  publish("1.5.0", new_installation());
  // This peer would answer 200, so the empty list of received requests below shows that the
  // address was refused before anything was sent.
  testing::HttpPeer plain("GET", "/latest.json", 200);
  // An empty endpoint means updates are switched off. At this level that is a success without an
  // offer, while the command further down turns it into an error text.
  UpdaterSettings off = settings_;
  off.endpoint.clear();
  auto none = check_for_update(off, "1.4.0", {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  UpdaterSettings http = settings_;
  http.endpoint = plain.base_url() + "/latest.json";
  auto refused = check_for_update(http, "1.4.0", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The update address must use HTTPS.");
  EXPECT_TRUE(plain.received().empty());

  UpdaterSettings keyless = settings_;
  keyless.public_key.clear();
  EXPECT_FALSE(check_for_update(keyless, "1.4.0", {}));
  // Covers the whole test: neither the missing endpoint nor the missing key led to a request,
  // although a valid update was waiting on this peer.
  EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(UpdateInstall, AServerWhoseCertificateIsNotTrustedIsNotAsked) {
  // The offer itself is good, so the certificate is the one thing that can make this check fail.
  publish("1.5.0", new_installation());
  UpdaterSettings system_store = settings_;
  system_store.ca_file.clear();  // the system's certificates do not vouch for the test peer
  auto found = check_for_update(system_store, "1.4.0", {});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "The update server cannot be reached.");
}

TEST_F(UpdateInstall, SignedPackageReplacesTheInstallationAtOnce) {
  publish("1.5.0", new_installation());
  auto installed = install_update(settings_, "1.4.0", "1.5.0", installation_);
  ASSERT_TRUE(installed) << installed.error();
  // Compares the complete set of files, so a leftover such as resources/old-only.txt would fail
  // here just as a missing new file would.
  EXPECT_EQ(tree_of(installation_),
            (std::map<std::string, std::string>{{std::string(kInstallationMarker), ""},
                                                {"resources/new.txt", "new resource"},
                                                {"tessarine", "new program"}}));
  // tree_of() does not look at permissions, so the executable bit from the archive is checked
  // separately. Without it the updated program could not be started.
  EXPECT_NE(fs::status(installation_ / "tessarine").permissions() & fs::perms::owner_exec, fs::perms::none);
  // Neither the package nor the former files stay beside the installation.
  std::vector<fs::path> beside;
  for (const auto& entry : fs::directory_iterator(dir_.path())) beside.push_back(entry.path());
  for (const auto& path : beside) {
    // Looks for the prefix of the updater's working files. The test's own archive and certificate
    // stay in this folder too, so it cannot simply be expected to be empty.
    EXPECT_FALSE(path.filename().string().starts_with(".Tessarine-update")) << path;
  }
}

TEST_F(UpdateInstall, RefusedPackagesLeaveTheInstallationAsItWas) {
  const auto before = tree_of(installation_);
  auto link = new_installation();
  // The last argument makes this entry a link, with the second one as its target. The name lies
  // within the folder, so it is the kind of entry that must be refused.
  link.push_back({"resources/passwd", "/etc/passwd", 0777, true});
  auto escape = new_installation();
  escape.push_back({"../outside.txt", "escaped"});
  auto absolute = new_installation();
  absolute.push_back({(dir_.path() / "absolute.txt").string(), "escaped"});
  auto unmarked = new_installation();
  // Removes the marker, which new_installation() lists first.
  unmarked.erase(unmarked.begin());
  struct Case {
    const char* what;
    std::vector<ArchiveItem> items;
    bool tampered;
    std::string refusal;
  };
  for (const Case& c : std::vector<Case>{
           {"tampered", new_installation(), true, std::string(kSignatureMismatch)},
           {"a link", link, false, "The update package holds an entry that is not allowed."},
           {"a path out of the folder", escape, false,
            "The update package holds an entry that is not allowed."},
           {"an absolute path", absolute, false,
            "The update package holds an entry that is not allowed."},
           {"no installation marker", unmarked, false,
            "The update package is not a Tessarine installation."},
       }) {
    // The tampered case is a proper package with a signature over other bytes. The other cases are
    // correctly signed, so a good signature alone does not get a package installed and its entries
    // are still examined.
    publish("1.5.0", c.items, c.tampered ? std::optional<std::string>("other bytes") : std::nullopt);
    auto installed = install_update(settings_, "1.4.0", "1.5.0", installation_);
    ASSERT_FALSE(installed) << c.what;
    EXPECT_EQ(installed.error(), c.refusal) << c.what;
    // Runs after each case, so a refusal that had already changed something is reported under the
    // case that caused it.
    EXPECT_EQ(tree_of(installation_), before) << c.what;
    // The snapshot covers just the installation, so the places where the two escaping entries
    // could land are looked at on their own.
    EXPECT_FALSE(fs::exists(dir_.path() / "outside.txt")) << c.what;
    EXPECT_FALSE(fs::exists(dir_.path() / "absolute.txt")) << c.what;
  }
}

// A good signature of another offer: an old release re-announced as a new version, a package of
// another platform, a file signed under another name, or a comment that names nothing.
TEST_F(UpdateInstall, ASignatureMadeForAnotherOfferInstallsNothing) {
  const auto before = tree_of(installation_);
  const struct {
    const char* what;
    std::string comment;
  } cases[] = {
      {"an older version's signature", comment_for("0.0.1")},
      {"another platform", comment_for("1.5.0", "linux-aarch64")},
      {"another file name", comment_for("1.5.0", "linux-x86_64", "package-1.5.0.tar.gz")},
      {"no version", "timestamp:1765800000\tfile:package\tplatform:linux-x86_64"},
      {"the default comment of the signing tool", "timestamp:1765800000\tfile:package"},
      {"the version twice", comment_for("1.5.0") + "\tversion:0.0.1"},
      {"a version that only begins the same", comment_for("1.5.0.1")},
  };
  for (const auto& c : cases) {
    publish("1.5.0", new_installation(), std::nullopt, c.comment);
    auto installed = install_update(settings_, "1.4.0", "1.5.0", installation_);
    ASSERT_FALSE(installed) << c.what;
    EXPECT_EQ(installed.error(), kSignatureNotForOffer) << c.what;
    EXPECT_EQ(tree_of(installation_), before) << c.what;
  }
  // The same package signed for what it is installs.
  publish("1.5.0", new_installation());
  // Shows that the refusals above came from the comments: the same package installs once its
  // comment names this version, platform and file.
  auto installed = install_update(settings_, "1.4.0", "1.5.0", installation_);
  EXPECT_TRUE(installed) << installed.error();
}

// A package without one of the installation's programs (the PDF reader beside the executable)
// would leave the installation unable to run it: it is refused.
TEST_F(UpdateInstall, APackageThatLacksAProgramOfTheInstallationIsRefused) {
  write_file(installation_ / "tessarine-pdf-text", "old reader");
  // write_file() sets no executable bit, so it is added here to make this file a program. The
  // plain resources/old-only.txt is missing from the package as well, and the update does not
  // object to that.
  fs::permissions(installation_ / "tessarine-pdf-text", fs::perms(0755));
  const auto before = tree_of(installation_);
  publish("1.5.0", new_installation());
  auto installed = install_update(settings_, "1.4.0", "1.5.0", installation_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(),
            "The update package lacks tessarine-pdf-text, which this installation has; it was "
            "not installed.");
  EXPECT_EQ(tree_of(installation_), before);

  // The same installation and version with the missing program added, which shows that its absence
  // was the sole obstacle.
  auto complete = new_installation();
  complete.push_back({"tessarine-pdf-text", "new reader", 0755});
  publish("1.5.0", complete);
  installed = install_update(settings_, "1.4.0", "1.5.0", installation_);
  ASSERT_TRUE(installed) << installed.error();
  // The map is a temporary, and a missing key yields an empty string, so an absent file fails the
  // comparison without throwing.
  EXPECT_EQ(tree_of(installation_)["tessarine-pdf-text"], "new reader");
}

// Installing reads the manifest again and does not rely on an earlier check, because the offer may
// have changed in between.
TEST_F(UpdateInstall, InstallAsksAgainAndRefusesWhatIsNoLongerOnOffer) {
  const auto before = tree_of(installation_);
  struct Case {
    std::string now_offered;
    std::string requested;
    std::string refusal;
  };
  // In the second case the requested version is exactly the one on offer, but both are older than
  // the running 1.4.0. Agreement between request and offer is therefore not enough to allow a
  // downgrade.
  for (const Case& c : std::vector<Case>{
           {"1.4.0", "1.5.0", "There is no version newer than 1.4.0 to install."},
           {"1.3.0", "1.3.0", "There is no version newer than 1.4.0 to install."},
           {"1.6.0", "1.5.0", "The update on offer is now version 1.6.0; check for updates again."},
       }) {
    publish(c.now_offered, new_installation());
    auto installed = install_update(settings_, "1.4.0", c.requested, installation_);
    ASSERT_FALSE(installed) << c.now_offered;
    EXPECT_EQ(installed.error(), c.refusal);
  }
  EXPECT_EQ(tree_of(installation_), before);
  // No request for /package means that these refusals are decided from the manifest, before any
  // download.
  for (const auto& seen : peer_.requests()) EXPECT_EQ(seen.path, "/latest.json");
}

TEST_F(UpdateInstall, OnlyAMarkedFolderIsEverReplaced) {
  // The package still carries its marker. What is missing is the one in the folder to be replaced,
  // which keeps the updater from overwriting a folder that is not an installation.
  fs::remove(installation_ / kInstallationMarker);
  const auto before = tree_of(installation_);
  publish("1.5.0", new_installation());
  auto installed = install_update(settings_, "1.4.0", "1.5.0", installation_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(),
            "This copy of Tessarine was not set up by its installer, so it cannot update itself.");
  EXPECT_EQ(tree_of(installation_), before);
}

TEST(UpdateFolders, SwapExchangesOrFallsBackToTwoRenames) {
  // Both ways must end the same: the new files in place and the old ones in the staged folder,
  // where the caller can still get at them.
  for (bool exchange : {true, false}) {
    TempDir dir;
    write_file(dir.path() / "installed/program", "old");
    write_file(dir.path() / "staged/program", "new");
    auto swapped = swap_folders(dir.path() / "staged", dir.path() / "installed", exchange);
    ASSERT_TRUE(swapped) << swapped.error();
    EXPECT_EQ(testing::read_all(dir.path() / "installed/program"), "new") << exchange;
    EXPECT_EQ(testing::read_all(dir.path() / "staged/program"), "old") << exchange;
  }
  // A fresh folder, with nothing at the staged path. In the way that uses two renames the
  // installed folder may already have been moved when the second one fails, so it must be put
  // back.
  TempDir dir;
  write_file(dir.path() / "installed/program", "old");
  // Nothing to put in place: the installation must still be where it was.
  auto failed = swap_folders(dir.path() / "missing", dir.path() / "installed", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(testing::read_all(dir.path() / "installed/program"), "old");
}

TEST(UpdateFolders, InstallationIsTheMarkedFolderOfTheExecutableOrItsParent) {
  TempDir dir;
  write_file(dir.path() / "app" / kInstallationMarker, "");
  write_file(dir.path() / "app/bin/tessarine", "");
  write_file(dir.path() / "loose/tessarine", "");
  EXPECT_EQ(find_installation(dir.path() / "app/bin/tessarine"), dir.path() / "app");
  // No file exists at this path. The search goes by the folders in the path and the marker, not by
  // whether the executable is there.
  EXPECT_EQ(find_installation(dir.path() / "app/tessarine"), dir.path() / "app");
  // Neither the loose folder nor its parent holds a marker, so there is no installation and
  // nothing that may be replaced.
  EXPECT_EQ(find_installation(dir.path() / "loose/tessarine"), std::nullopt);
}

}  // namespace
}  // namespace tess::updater

namespace tess::updater {
namespace {

// The commands as the page calls them, with the build's settings replaced by the test peer's.
TEST_F(UpdateInstall, CommandsAnswerInTheUpdatersShapeAndInstallIntoTheRegisteredInstallation) {
  testing::TestApp app;
  // The test keeps its own pointer to the state it hands to the app, so later changes to the
  // settings are seen by the commands without registering it again.
  auto state = std::make_shared<UpdaterState>();
  state->settings = settings_;
  state->installation = installation_;
  state->executable = installation_ / "tessarine";
  app.app().state().manage(state);
  publish("1.5.0", new_installation());

  auto checked = app.call("shell_update_check", {{"headers", {{"X-Tessarine-Platform", "linux"}}}});
  ASSERT_TRUE(checked.ok) << checked.value.dump();
  // The whole object is compared, so an extra or renamed field fails too. The page receives the
  // notes as "body" and the running version as "currentVersion".
  EXPECT_EQ(checked.value, Json({{"available", true},
                                 {"version", "1.5.0"},
                                 {"currentVersion", "1.4.0"},
                                 {"date", "2026-11-01T10:00:00Z"},
                                 {"body", "**Faster notes**\n- One\n- Two"}}));
  EXPECT_EQ(peer_.requests().back().headers.find("X-Tessarine-Platform")->second, "linux");

  // A line break inside a header value would start a second header in the request. The command has
  // to refuse such a value instead of passing it on.
  auto injected = app.call("shell_update_check", {{"headers", {{"X-Evil", "a\r\nHost: elsewhere"}}}});
  EXPECT_FALSE(injected.ok);

  auto installed = app.call("shell_update_download_and_install", {{"version", "1.5.0"}});
  ASSERT_TRUE(installed.ok) << installed.value.dump();
  EXPECT_EQ(testing::read_all(installation_ / "tessarine"), "new program");
  // After the install this path leads to the new program, because the folder was replaced under
  // the same name.
  EXPECT_EQ(state->relaunch_executable(), installation_ / "tessarine");

  // With the endpoint empty the command answers with an error text, so the page can tell "updates
  // are off" from "nothing newer", which is a null answer. The settings are restored afterwards
  // for the last check.
  state->settings.endpoint.clear();
  auto off = app.call("shell_update_check", {{"headers", Json::object()}});
  EXPECT_FALSE(off.ok);
  EXPECT_EQ(off.value, std::string(kUpdatesOff));
  state->settings = settings_;

  // Now running 1.4.0 still, the manifest offers 1.4.0: nothing is newer.
  publish("1.4.0", new_installation());
  auto none = app.call("shell_update_check", {{"headers", Json::object()}});
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());
}

}  // namespace
}  // namespace tess::updater
