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
#include <string>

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

}  // namespace
}  // namespace tess
