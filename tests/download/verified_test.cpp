// The verified download: the `.part` file, the check before the rename, the size cap, the stop.
#include <gtest/gtest.h>

#include <thread>

#include "download/download.hpp"
#include "support/archive_writer.hpp"
#include "support/file_peer.hpp"
#include "support/http_peer.hpp"
#include "support/test_app.hpp"

namespace tess {
namespace {

namespace fs = std::filesystem;
using Step = VerifiedDownloadError::Step;

// Each test fills a plan, adjusts it and passes it to download_verified. The destination in the
// plan is the final name, while the bytes gather under the partial path derived from it.
class VerifiedDownloadTest : public ::testing::Test {
 protected:
  VerifiedDownloadTest() { tuning.retry_pause = std::chrono::milliseconds(10); }
  VerifiedDownload plan(const std::string& path, const std::string& pin) {
    VerifiedDownload d;
    d.request.url = peer.base_url() + path;
    d.request.destination = final_file;
    d.pin = pin;
    return d;
  }
  fs::path part() const { return partial_path(final_file); }

  testing::TempDir dir;
  testing::FilePeer peer;
  DownloadTuning tuning;
  // Built from `dir`, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  fs::path final_file = dir.path() / "model.bin";
};

TEST_F(VerifiedDownloadTest, ThePartFileIsResumedOrRestartedAndRenamedOnlyOnceItMatches) {
  const std::string content = testing::patterned_bytes(300000);
  peer.put("/m", {content});
  // The resumed row holds a true prefix, so its range starts at 100000. The restarted row holds
  // wrong bytes, and its empty range shows they were dropped and not built upon.
  const struct {
    const char* what;
    PartialFile partial;
    std::string on_disk;
    std::string range;
  } cases[] = {
      {"resumed", PartialFile::Resume, content.substr(0, 100000), "bytes=100000-"},
      {"restarted", PartialFile::Restart, std::string(100000, 'x'), ""},
      {"fresh", PartialFile::Resume, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the row before's result, so the file read below is the one this row produced.
    fs::remove(final_file);
    if (!c.on_disk.empty()) {
      ASSERT_TRUE(write_file_bytes(part(), c.on_disk));
    }
    // The peer's log grows over the rows, so requests are counted from here. One more than before
    // also means that no row needed a retry.
    const auto before = peer.requests().size();
    auto d = plan("/m", testing::sha256_hex(content));
    d.partial = c.partial;
    ASSERT_TRUE(download_verified(d, tuning));
    EXPECT_EQ(testing::slurp(final_file), content);
    EXPECT_FALSE(fs::exists(part()));
    ASSERT_EQ(peer.requests().size(), before + 1);
    EXPECT_EQ(peer.requests().back().range, c.range);
  }
}

// The first call fails on the pin. The second uses the same plan with a check of its own, and
// although the pin still does not match, the error reported is the one from that check.
TEST_F(VerifiedDownloadTest, AFileThatFailsItsCheckNeverTakesTheFinalName) {
  peer.put("/m", {std::string("tampered")});
  bool checked = false;
  auto d = plan("/m", testing::sha256_hex("original"));
  auto by_pin = download_verified(d, tuning);
  ASSERT_FALSE(by_pin);
  EXPECT_EQ(by_pin.error().step, Step::Verify);
  EXPECT_TRUE(by_pin.error().detail.starts_with("Checksum mismatch for ")) << by_pin.error().detail;

  // The caller's own check sees the complete file under its `.part` name.
  d.verify = [&](const fs::path& file) -> std::expected<void, std::string> {
    checked = true;
    EXPECT_EQ(file, part());
    EXPECT_EQ(testing::slurp(file), "tampered");
    return std::unexpected(std::string("bad signature"));
  };
  auto by_check = download_verified(d, tuning);
  ASSERT_FALSE(by_check);
  // The expectations inside the check count only if it ran, which this flag proves.
  EXPECT_TRUE(checked);
  EXPECT_EQ(by_check.error().step, Step::Verify);
  EXPECT_EQ(by_check.error().detail, "bad signature");
  EXPECT_FALSE(fs::exists(final_file));
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(VerifiedDownloadTest, ABodyOverTheCapFailsAndWhatArrivedIsKeptOnlyWhenAskedFor) {
  const std::string content = testing::patterned_bytes(200000);
  peer.put("/m", {content});
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    // A partial file kept by one round must not be resumed or counted in the next.
    fs::remove(part());
    auto d = plan("/m", testing::sha256_hex(content));
    // The body is 200000 bytes, twice the cap, so the transfer must break off before its end.
    d.request.max_bytes = 100000;
    d.retry = false;
    d.keep_partial = keep;
    auto got = download_verified(d, tuning);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().step, Step::Transfer);
    EXPECT_EQ(got.error().transfer.kind, DownloadFailure::Kind::TooLarge);
    EXPECT_EQ(fs::exists(part()), keep);
    if (keep) {
      // An upper bound and not an exact size, as the kept part may end short of the cap.
      EXPECT_LE(fs::file_size(part()), 100000u);
    }
    EXPECT_FALSE(fs::exists(final_file));
  }
}

TEST_F(VerifiedDownloadTest, AStopEndsThePauseBeforeTheRetry) {
  tuning.retry_pause = std::chrono::minutes(10);
  auto d = plan("/m", std::string(64, 'a'));
  // Nothing listens on this port, so the first attempt fails at once and the call is already in
  // its ten-minute pause when the stop comes 200 ms later. A pause that did not watch the stop
  // token would hold the test for the full ten minutes.
  d.request.url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/m";
  std::stop_source stop;
  d.request.stop = stop.get_token();
  // Declared after the stop source, so it is destroyed, and thereby joined, before the source it
  // refers to.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto got = download_verified(d, tuning);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().step, Step::Transfer);
  EXPECT_EQ(got.error().transfer.kind, DownloadFailure::Kind::Stopped);
  // A stop has its own fixed text, not the message of the failed connection that led to the pause.
  EXPECT_EQ(download_failure_text(got.error().transfer, d.request.url), kDownloadStopped);
}

}  // namespace
}  // namespace tess
