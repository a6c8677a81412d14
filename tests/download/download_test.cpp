#include "download/download.hpp"

#include <gtest/gtest.h>

#include "support/archive_writer.hpp"
#include "support/file_peer.hpp"
#include "support/http_peer.hpp"
#include "support/test_app.hpp"

namespace tess {
namespace {

using testing::FilePeer;
using testing::ServedFile;

// Each test gets a new fixture, so the peer's request log and the app's events start empty and
// index 0 is the test's first request.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    // The short pause keeps the tests whose first attempt fails from waiting out the default one.
    tuning_.retry_pause = std::chrono::milliseconds(10);
    dest_ = app_.home() / "file.bin";
  }
  // The peer's address is put before the path, so this reaches only the local peer. A test that
  // needs another host calls download_file itself.
  std::expected<void, std::string> fetch(const std::string& path,
                                         std::optional<DownloadToken> token = {}) {
    return download_file(
        app_.app(),
        {peer_.base_url() + path, dest_, "llama-setup-progress", "download-model", token, {}}, tuning_);
  }
  // Turns the recorded JSON payloads back into values, in the order they were recorded. Events are
  // not filtered by name, so a test that emitted some other kind would have it counted here too.
  std::vector<SetupProgress> progress() {
    std::vector<SetupProgress> out;
    for (const auto& e : app_.events().events()) {
      out.push_back({e.payload["step"], e.payload["downloaded"], e.payload["total"]});
    }
    return out;
  }
  // ASSERT_TRUE returns from the function it stands in, so a failed write ends this helper and
  // marks the test failed, but the test body runs on.
  void write_dest(std::string_view bytes) { ASSERT_TRUE(write_file_bytes(dest_, bytes)); }

  testing::TestApp app_;
  FilePeer peer_;
  DownloadTuning tuning_;
  std::filesystem::path dest_;
};

TEST_F(DownloadTest, FreshDownloadStreamsTheWholeFileWithProgressEndingAtItsSize) {
  // The 17 extra bytes make the size 3145745, which is no multiple of a power-of-two block, so the
  // last piece is a short one and must still be written and counted.
  const std::string content = testing::patterned_bytes(3 * 1048576 + 17);
  peer_.put("/m.gguf", {content});
  ASSERT_TRUE(fetch("/m.gguf"));
  // Comparing digests keeps a failure message to two short strings and a size instead of megabytes
  // of content.
  EXPECT_EQ(testing::sha256_hex(testing::slurp(dest_)), testing::sha256_hex(content))
      << testing::slurp(dest_).size();
  auto events = progress();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().step, "download-model");
  EXPECT_EQ(events.back(), (SetupProgress{"download-model", content.size(), content.size()}));
  for (std::size_t i = 1; i < events.size(); ++i)
    EXPECT_GE(events[i].downloaded, events[i - 1].downloaded);
  // With nothing on disk the request must carry no Range header.
  EXPECT_EQ(peer_.requests().at(0).range, "");
}

TEST_F(DownloadTest, ResumesAfterTheBytesOnDiskWithARangeRequest) {
  const std::string content = testing::patterned_bytes(2 * 1048576);
  peer_.put("/m.gguf", {content});
  // A true prefix of the content: 700000 of 2097152 bytes are there, so 1397152 remain to be
  // fetched.
  write_dest(content.substr(0, 700000));
  ASSERT_TRUE(fetch("/m.gguf"));
  EXPECT_EQ(testing::sha256_hex(testing::slurp(dest_)), testing::sha256_hex(content))
      << testing::slurp(dest_).size();
  EXPECT_EQ(peer_.requests().at(0).range, "bytes=700000-");
  auto events = progress();
  ASSERT_FALSE(events.empty());
  EXPECT_GT(events.front().downloaded, 700000u);  // counts what was on disk
  // The total is the whole file's size, 2097152, not the 1397152 bytes this answer carries;
  // otherwise the downloaded count would run past the total.
  EXPECT_EQ(events.front().total, content.size());
}

// The request still asks for a range, but the peer sends the whole file. Appending that to the
// 300000 bytes on disk would give 1348576 bytes with a wrong beginning, so the downloader has to
// go by the answer and not by what it asked for.
TEST_F(DownloadTest, AHostThatIgnoresTheRangeRewritesTheFileFromItsStart) {
  const std::string content = testing::patterned_bytes(1048576);
  ServedFile file{content};
  file.ignore_range = true;
  peer_.put("/m.gguf", file);
  write_dest(std::string(300000, 'x'));  // not the file's beginning at all
  ASSERT_TRUE(fetch("/m.gguf"));
  EXPECT_EQ(testing::sha256_hex(testing::slurp(dest_)), testing::sha256_hex(content))
      << testing::slurp(dest_).size();
  auto events = progress();
  ASSERT_FALSE(events.empty());
  // A count that kept the 300000 old bytes would break this bound with its first event.
  EXPECT_LE(events.front().downloaded, 65536u);  // restarted at 0
  EXPECT_EQ(events.back().downloaded, content.size());
}

// The first connection breaks after 1 MiB of 3. The second request starting at exactly 1048576
// shows that the bytes received before the drop were written out, and that the offset is taken
// anew for the second attempt.
TEST_F(DownloadTest, ADropMidTransferIsResumedOnceFromTheBytesReceived) {
  const std::string content = testing::patterned_bytes(3 * 1048576);
  ServedFile file{content};
  file.drop_first_after = 1048576;
  peer_.put("/m.gguf", file);
  ASSERT_TRUE(fetch("/m.gguf"));
  EXPECT_EQ(testing::sha256_hex(testing::slurp(dest_)), testing::sha256_hex(content))
      << testing::slurp(dest_).size();
  auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, "bytes=1048576-");
}

TEST_F(DownloadTest, TwoFailedAttemptsReturnTheLastErrorAndKeepThePartialFile) {
  const std::string content = testing::patterned_bytes(2 * 1048576);
  ServedFile file{content};
  file.drop_first_after = 1048576;
  peer_.put("/m.gguf", file);
  // The second attempt meets a host that is gone.
  tuning_.retry_pause = std::chrono::milliseconds(10);
  std::string url = "http://127.0.0.1:" + std::to_string(tess::testing::closed_port()) + "/m.gguf";
  // These bytes are there before the call and the closed port adds none, so the same 5000 must
  // remain for a later call to resume from.
  write_dest(content.substr(0, 5000));
  auto result = download_file(app_.app(),
                              {url, dest_, "llama-setup-progress", "download-model", {}, {}}, tuning_);
  ASSERT_FALSE(result);
  // Only the start of the message is compared; the rest depends on the reason for the failure.
  EXPECT_TRUE(result.error().starts_with("Download failed (" + url + "): ")) << result.error();
  EXPECT_EQ(testing::slurp(dest_), content.substr(0, 5000));
}

// The file on disk is whole, so the range asked for starts at byte 100000, one past the last. The
// peer's 416 then counts as success, not as an error status.
TEST_F(DownloadTest, ACompleteFileIsAnswered416AndLeftAloneWithoutEvents) {
  const std::string content = testing::patterned_bytes(100000);
  peer_.put("/m.gguf", {content});
  write_dest(content);
  ASSERT_TRUE(fetch("/m.gguf"));
  EXPECT_EQ(testing::sha256_hex(testing::slurp(dest_)), testing::sha256_hex(content))
      << testing::slurp(dest_).size();
  EXPECT_TRUE(progress().empty());
}

TEST_F(DownloadTest, ErrorStatusesNameTheStatusAndTheAddress) {
  ServedFile broken;
  broken.status = 500;
  peer_.put("/broken", broken);
  struct Case {
    std::string path;
    std::string status;
  };
  // Nothing was put at "/missing", which is why the peer answers 404 there.
  for (const auto& c :
       {Case{"/missing", "404 Not Found"}, Case{"/broken", "500 Internal Server Error"}}) {
    auto result = fetch(c.path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "HTTP " + c.status + " downloading " + peer_.base_url() + c.path);
  }
  EXPECT_EQ(peer_.requests().size(), 4u);  // each tried twice
}

// A proxy may answer the file with another success status than 200; the pin still decides.
TEST_F(DownloadTest, AnySuccessStatusCarriesTheFile) {
  const std::string content = testing::patterned_bytes(200000);
  for (const int status : {203, 299}) {
    ServedFile file{content};
    file.success_status = status;
    peer_.put("/m.gguf", file);
    // Without this the second round would find the complete file and ask for a range past its end,
    // and status 299 would go untested.
    std::filesystem::remove(dest_);
    ASSERT_TRUE(fetch("/m.gguf")) << status;
    EXPECT_EQ(testing::sha256_hex(testing::slurp(dest_)), testing::sha256_hex(content)) << status;
  }
}

// Without a length the size is unknown and is told as 0, in the last event as well. The end of the
// body is then what ends the download.
TEST_F(DownloadTest, AnAnswerWithoutALengthReportsTotalZero) {
  const std::string content = testing::patterned_bytes(300000);
  ServedFile file{content};
  file.no_length = true;
  peer_.put("/m.gguf", file);
  ASSERT_TRUE(fetch("/m.gguf"));
  EXPECT_EQ(testing::sha256_hex(testing::slurp(dest_)), testing::sha256_hex(content))
      << testing::slurp(dest_).size();
  for (const auto& e : progress()) EXPECT_EQ(e.total, 0u);
}

TEST_F(DownloadTest, ProgressIsThrottledToOneEventPer100MsOr4MiB) {
  const std::string content = testing::patterned_bytes(12 * 1048576);
  ServedFile file{content};
  // The delay stretches the transfer so that the time rule comes into play and not just the 4 MiB
  // rule.
  file.piece_delay = std::chrono::milliseconds(2);
  peer_.put("/m.gguf", file);
  // The clock spans the whole call, so the measured time is no shorter than the transfer and the
  // bound below also holds on a slow machine.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(fetch("/m.gguf"));
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
  auto events = progress();
  // At least one event per 4 MiB, and no more than the first, one per 100 ms, one per 4 MiB
  // and the final one: far fewer than the 192 pieces.
  EXPECT_GE(events.size(), 3u);
  // At 450 ms, for example, this allows 2 + 4 + 3 = 9 events: the first and the final one, four
  // for the time and three for the 12 MiB.
  EXPECT_LE(events.size(), 2u + static_cast<std::size_t>(elapsed_ms / 100) + 3u)
      << elapsed_ms << " ms";
  EXPECT_LT(events.size(), 192u);
  // Strictly greater, so the final event may not repeat a count already told.
  for (std::size_t i = 1; i < events.size(); ++i)
    EXPECT_GT(events[i].downloaded, events[i - 1].downloaded);
}

TEST_F(DownloadTest, TheTokenTravelsOnlyOverHttpsToItsOwnHost) {
  peer_.put("/m.gguf", {"abc"});
  // The peer is plain http on the token's own host: the token stays home.
  ASSERT_TRUE(fetch("/m.gguf", DownloadToken{peer_.base_url(), std::string(64, 'a')}));
  EXPECT_EQ(peer_.requests().at(0).token, "");

  struct Case {
    const char* url;
    const char* host;
    bool sent;
  };
  // The first two rows show what still counts as the same host: letter case, the default port 443
  // written out and a trailing slash. The others each break one condition: the scheme, a longer
  // name that merely starts with the host, the port, a sibling name, and text that is no address.
  for (const auto& c : {
           Case{"https://dl.example.com/a.zip", "https://dl.example.com", true},
           Case{"https://DL.example.com:443/a.zip", "https://dl.example.com/", true},
           Case{"http://dl.example.com/a.zip", "https://dl.example.com", false},
           Case{"https://dl.example.com.evil.net/a.zip", "https://dl.example.com", false},
           Case{"https://dl.example.com:8443/a.zip", "https://dl.example.com", false},
           Case{"https://other.example.com/a.zip", "https://dl.example.com", false},
           Case{"not a url", "https://dl.example.com", false},
       }) {
    EXPECT_EQ(token_applies(c.url, c.host), c.sent) << c.url;
  }
}

// The rows break the pin's form by capital letters, by length on either side of 64, by being all
// zeros and by a letter outside hex. The path does not exist, so had the file been opened first
// the error would speak of the file and not of the pin.
TEST(VerifySha256, InvalidPinsAreRefusedWithoutOpeningTheFile) {
  for (std::string pin : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                          std::string(64, '0'), std::string(63, 'a') + "g"}) {
    auto result = verify_sha256("/no/such/file", pin);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Refusing to verify /no/such/file against an invalid pinned hash " + pin +
                  " (must be 64 lowercase hex chars and not all zeros). Populate a real SHA256 "
                  "before shipping.");
  }
}

TEST(VerifySha256, MatchesTheDigestAndNamesBothOnAMismatch) {
  testing::TempDir dir;
  const auto path = dir.path() / "f";
  // An empty file is hashed like others and must match the digest of zero bytes.
  ASSERT_TRUE(write_file_bytes(path, ""));
  EXPECT_TRUE(
      verify_sha256(path, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));

  const std::string content = testing::patterned_bytes(200000);
  std::string changed = content;
  // One flipped bit at byte 123456 of 200000 is found only if the hash runs well past the
  // beginning of the file.
  changed[123456] ^= 1;
  ASSERT_TRUE(write_file_bytes(path, changed));
  const std::string pin = testing::sha256_hex(content);
  auto result = verify_sha256(path, pin);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Checksum mismatch for " + path.string() + ":\n  expected: " + pin +
                                "\n  actual:   " + testing::sha256_hex(changed));
}

// Only the last part of a name is used, so "../../escape.txt" becomes `out/escape.txt` and is
// kept, where extract_archive would refuse the entry. Links and folders are skipped without
// failing the call.
TEST(ExtractArchiveFlat, EveryRegularFileLandsInTheFolderUnderItsBaseName) {
  testing::TempDir dir;
  const auto zip = dir.path() / "a.zip";
  const auto out = dir.path() / "out";
  std::filesystem::create_directories(out);
  testing::write_zip(zip, {
                              {"llama-b1/bin/llama-server", "#!/bin/sh\n", 0755},
                              {"../../escape.txt", "outside?"},
                              {"win\\style\\notes.txt", "backslashes"},
                              {"dup/x.txt", "first"},
                              {"other/x.txt", "second"},
                              {"link", "/etc/passwd", 0777, true},
                              {"folder/", ""},
                          });
  ASSERT_TRUE(extract_archive_flat(zip, out));
  std::set<std::string> names;
  // The walk starts at the parent of `out`, so a file that landed beside `out` would also appear
  // in the set.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    names.insert(std::filesystem::relative(e.path(), dir.path()).string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.zip", "out", "out/llama-server", "out/escape.txt",
                                          "out/notes.txt", "out/x.txt"}));
  // Both "dup/x.txt" and "other/x.txt" flatten to "x.txt"; the later entry replaces the earlier
  // one.
  EXPECT_EQ(testing::slurp(out / "x.txt"), "second");
  EXPECT_EQ(testing::slurp(out / "escape.txt"), "outside?");
  const auto perms = std::filesystem::status(out / "llama-server").permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
}

TEST(ExtractArchiveFlat, ANonArchiveFailsWithTheReadersText) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_bytes(dir.path() / "a.zip", "not an archive"));
  auto result = extract_archive_flat(dir.path() / "a.zip", dir.path());
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
}

}  // namespace
}  // namespace tess

namespace tess {
namespace {

// The same request is made twice. The first call finds 250000 of 700000 bytes and copies the rest;
// the second finds the file complete and must emit nothing.
TEST(LocalSourceDownload, AFileAddressIsReadFromTheOffsetAndACompleteFileIsLeftAlone) {
  testing::TestApp app;
  const std::string content = testing::patterned_bytes(700000);
  const auto source = app.home() / "source.bin";
  ASSERT_TRUE(write_file_bytes(source, content));
  const auto dest = app.home() / "dest.bin";
  ASSERT_TRUE(write_file_bytes(dest, content.substr(0, 250000)));
  DownloadRequest request{
      "file://" + source.string(), dest, "llama-setup-progress", "download-model", {}, {}};
  ASSERT_TRUE(download_file(app.app(), request));
  EXPECT_EQ(testing::sha256_hex(testing::slurp(dest)), testing::sha256_hex(content));
  // The count is taken between the two calls and must be above zero, or the comparison after the
  // second call would prove nothing.
  const auto events = app.events().events().size();
  EXPECT_GT(events, 0u);
  ASSERT_TRUE(download_file(app.app(), request));
  EXPECT_EQ(app.events().events().size(),
            events);  // complete already: nothing written, nothing told
  EXPECT_EQ(testing::sha256_hex(testing::slurp(dest)), testing::sha256_hex(content));
}

}  // namespace
}  // namespace tess
