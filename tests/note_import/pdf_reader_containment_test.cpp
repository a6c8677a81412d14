// The PDF reader runs under a system-call filter: code that a hostile document runs inside it
// (played here by a stand-in reader under the same filter) is ended at its first attempt to
// open a file, reach a socket or start a program, and the import fails with its usual sentence.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "note_import/note_import.hpp"
#include "support/test_app.hpp"
#include "util/fd.hpp"
#include "util/util.hpp"

namespace tess {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::filesystem::path kEscape = TESSARINE_PDF_READER_ESCAPE;

// A loopback listener standing for whoever a hostile reader would send the key to.
struct Listener {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(fd.get(), 4) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port = ntohs(at.sin_port);
  }
  bool connected_to() {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

class PdfReaderContainment : public ::testing::Test {
 protected:
  std::expected<std::string, std::string> run(const std::string& document) {
    const auto path = dir_.path() / "doc.pdf";
    EXPECT_TRUE(write_file_bytes(path, document));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return pdf_text_in_child(fd.get(), 10s, kEscape);
  }
  TempDir dir_;
};

TEST_F(PdfReaderContainment, AReaderThatReachesOutIsEndedAndTheImportFails) {
  // The secret the stand-in goes for: a file the app's user can read.
  const auto secret = dir_.path() / ".dbkey";
  ASSERT_TRUE(write_file_bytes(secret, "00112233445566778899aabbccddeeff"));
  Listener listener;
  ASSERT_NE(listener.port, 0);
  const struct {
    std::string document;
    const char* what;
  } attempts[] = {
      {"open " + secret.string(), "opening a file"},
      {"socket " + std::to_string(listener.port), "connecting to a loopback port"},
      {"exec", "starting a shell"},
  };
  for (const auto& attempt : attempts) {
    auto result = run(attempt.document);
    ASSERT_FALSE(result.has_value()) << attempt.what << ": " << *result;
    EXPECT_EQ(result.error(), "the PDF reader stopped on this file") << attempt.what;
  }
  EXPECT_FALSE(listener.connected_to());

  // Under the same filter a reader that only reads its input and writes its text works.
  auto text = run("text Subjective: slept well.");
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "Subjective: slept well.");
}

TEST_F(PdfReaderContainment, TheReaderIsHandedNoDescriptorOfTheApp) {
  // A descriptor the app forgot to mark close-on-exec: a log, a socket, the database.
  const int leaked = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(leaked, 0);
  auto open_fds = run("fds");
  ::close(leaked);
  ASSERT_TRUE(open_fds.has_value()) << open_fds.error();
  EXPECT_EQ(*open_fds, "0");
}

// The children of this process whose name starts with `name`, zombies included: a child that
// was killed but not reaped still shows here.
std::vector<pid_t> children_named(std::string_view name) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto status = read_file_bytes(entry.path() / "status");
    if (!status) continue;
    const std::string& text = *status;
    const auto line = [&](std::string_view key) {
      const auto at = text.find(std::string(key) + ":\t");
      if (at == std::string::npos) return std::string();
      const auto from = at + key.size() + 2;
      return text.substr(from, text.find('\n', from) - from);
    };
    if (line("PPid") == std::to_string(::getpid()) && line("Name").starts_with(name)) {
      found.push_back(std::stoi(pid));
    }
  }
  return found;
}

TEST_F(PdfReaderContainment, AStopEndsAReaderThatHangsAndReapsIt) {
  // The document is a pipe that never ends: the reader waits on it for good, as one stuck in a
  // hostile file would.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd document(ends[0]);
  UniqueFd never_closed(ends[1]);
  std::stop_source quit;
  auto reading = std::async(std::launch::async, [&] {
    return pdf_text_in_child(document.get(), 120s, kEscape, quit.get_token());
  });
  const std::string name = kEscape.filename().string().substr(0, 15);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (children_named(name).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(children_named(name).empty()) << "the reader never started";
  EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);

  const auto stopped_at = std::chrono::steady_clock::now();
  quit.request_stop();
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s);
  auto result = reading.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kPdfReadingStopped);
  EXPECT_EQ(children_named(name), std::vector<pid_t>{});

  // A stop that came before the reading starts none.
  auto late = pdf_text_in_child(document.get(), 120s, kEscape, quit.get_token());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), kPdfReadingStopped);
  EXPECT_EQ(children_named(name), std::vector<pid_t>{});
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// Each PDF is read by a child of its own, so nothing of a reading stays in the app: after many
// readings that succeed, fail, are ended by the filter or run out of time, the app holds the
// descriptors it held before and no child, ended or not.
TEST_F(PdfReaderContainment, ManyReadingsLeaveNoDescriptorAndNoChildBehind) {
  const std::string name = kEscape.filename().string().substr(0, 15);
  const std::size_t before = open_descriptors();
  const auto path = dir_.path() / "doc.pdf";
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(write_file_bytes(path, std::string("text ") + std::string(200000, 'a')));
    UniqueFd read_through(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto text = pdf_text_in_child(read_through.get(), 10s, kEscape);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(text->size(), 200000u);
    EXPECT_FALSE(run("exec").has_value());
    UniqueFd late(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto timed_out = pdf_text_in_child(late.get(), 0ms, kEscape);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error(), "reading the PDF took too long");
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(children_named(name), std::vector<pid_t>{});
}

}  // namespace
}  // namespace tess
