#include "lib/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "lib/app_context.hpp"
#include "lib/diagnostics.hpp"
#include "lib/panic.hpp"
#include "support/test_app.hpp"
#include "util/util.hpp"

namespace tess {
namespace {

using testing::TempDir;
using testing::TestApp;

std::string slurp(const std::filesystem::path& p) { return read_file(p).value_or(""); }

void write_bytes(const std::filesystem::path& p, std::size_t n) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(n, 'x');
}

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { log::uninstall(); }
  TempDir dir_;
  std::filesystem::path file() const { return dir_.path() / "logs" / "tessarine.log"; }
};

TEST(LogLine, FormIsUtcDateTimeTargetLevelMessage) {
  EXPECT_EQ(log::format_line(log::Level::Warn, "app_lib::db", "hello", 1767225599),
            "[2025-12-31][23:59:59][app_lib::db][WARN] hello\n");
  EXPECT_EQ(log::format_line(log::Level::Error, "app_lib", "x", 0),
            "[1970-01-01][00:00:00][app_lib][ERROR] x\n");
}

TEST_F(LoggerTest, WritesWarnAndErrorButNotInfoOrDebug) {
  ASSERT_TRUE(log::install(dir_.path() / "logs", false));
  log::info("app_lib", "Tessarine starting (production logger active, level={})", "WARN");
  log::debug("app_lib", "debug {}", 1);
  log::warn("app_lib::db", "warned {}", 2);
  log::error("app_lib", "failed {}", 3);
  std::string text = slurp(file());
  const std::regex form(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[app_lib::db\]\[WARN\] warned 2
\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[app_lib\]\[ERROR\] failed 3
$)");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
}

// The log tells what the user did and when: nobody else on the machine reads it, also when an
// earlier version left the folder and the file open, and after a rotation.
TEST_F(LoggerTest, FolderAndFileArePrivateToTheUser) {
  const auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  // A fresh tree: every folder the logger makes is private.
  const auto fresh = dir_.path() / "state" / "app" / "logs";
  ASSERT_TRUE(log::install(fresh, false));
  log::warn("app_lib", "one");
  EXPECT_EQ(mode(fresh), 0700u);
  EXPECT_EQ(mode(fresh.parent_path()), 0700u);
  EXPECT_EQ(mode(fresh / "tessarine.log"), 0600u);
  log::uninstall();

  // What an earlier version left: a 0755 folder with a 0644 file that is due for rotation.
  const auto old = dir_.path() / "old";
  std::filesystem::create_directories(old);
  ::chmod(old.c_str(), 0755);
  write_bytes(old / "tessarine.log", log::kMaxFileBytes);
  ::chmod((old / "tessarine.log").c_str(), 0644);
  auto sink = log::FileSink::open(old, log::kMaxFileBytes, false);
  ASSERT_TRUE(sink.has_value());
  (*sink)->write_line("after\n");
  EXPECT_EQ(mode(old), 0700u);
  EXPECT_EQ(mode(old / "tessarine.log"), 0600u);
  EXPECT_EQ(slurp(old / "tessarine.log"), "after\n");

  // The file is never handed to a child: it is close-on-exec.
  int open_logs = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target != old / "tessarine.log") continue;
    ++open_logs;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_EQ(open_logs, 1);
}

TEST_F(LoggerTest, RotationDeletesAndRestartsTheFile) {
  struct Case {
    std::size_t existing;
    std::size_t line;
    std::size_t expected_size;  // size after writing one line of `line` bytes
  };
  const Case cases[] = {
      {39990, 20, 20},        // would pass the limit: the line starts a new file
      {39980, 20, 40000},     // exactly at the limit is still allowed
      {40000, 20, 20},        // already at the limit at start: replaced before the first line
      {0, 50000, 50000},      // a single over-long line is written whole into an empty file
      {100, 50000, 50000},    // ... after restarting the non-empty file
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(file().parent_path());
    write_bytes(file(), c.existing);
    auto sink = log::FileSink::open(file().parent_path(), log::kMaxFileBytes, false);
    ASSERT_TRUE(sink.has_value());
    std::string line(c.line - 1, 'y');
    line += '\n';
    (*sink)->write_line(line);
    EXPECT_EQ(std::filesystem::file_size(file()), c.expected_size) << c.existing << "+" << c.line;
    sink->reset();
    std::filesystem::remove(file());
  }
}

TEST_F(LoggerTest, NothingIsWrittenWithoutALogger) {
  log::warn("app_lib", "dropped");
  log::error("app_lib", "dropped");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(LoggerTest, MarkerAtStartKeepsTheLogFileAway) {
  auto data = dir_.path() / "data";
  std::filesystem::create_directories(data);
  std::ofstream(data / ".diagnostics_disabled").close();
  auto started = start_logging(data, dir_.path() / "logs");
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(*started);
  log::error("app_lib", "an error");
  EXPECT_FALSE(std::filesystem::exists(file()));

  std::filesystem::remove(data / ".diagnostics_disabled");
  started = start_logging(data, dir_.path() / "logs");
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(*started);
  log::warn("app_lib", "now written");
  EXPECT_NE(slurp(file()).find("now written"), std::string::npos);
}

TEST(DiagnosticsCommands, MarkerFollowsTheSwitchAndCommandsValidateArguments) {
  TestApp t;
  std::filesystem::create_directories(t.data_dir());
  auto marker = t.data_dir() / ".diagnostics_disabled";
  EXPECT_EQ(t.call("cmd_get_diagnostics_enabled").value, true);
  // Turning it on with no marker changes nothing.
  EXPECT_TRUE(t.call("cmd_set_diagnostics_enabled", {{"enabled", true}}).value.is_null());
  EXPECT_FALSE(std::filesystem::exists(marker));
  for (int i = 0; i < 2; ++i) {
    auto a = t.call("cmd_set_diagnostics_enabled", {{"enabled", false}});
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(a.value.is_null());
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(std::filesystem::file_size(marker), 0u);
  EXPECT_EQ(t.call("cmd_get_diagnostics_enabled").value, false);
  EXPECT_TRUE(t.call("cmd_set_diagnostics_enabled", {{"enabled", true}}).ok);
  EXPECT_FALSE(std::filesystem::exists(marker));

  auto missing = t.call("cmd_set_diagnostics_enabled");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value,
            "invalid args `enabled` for command `cmd_set_diagnostics_enabled`: command "
            "cmd_set_diagnostics_enabled missing required key enabled");
  EXPECT_FALSE(t.call("cmd_set_diagnostics_enabled", {{"enabled", "false"}}).ok);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(DiagnosticsCommands, RevealCreatesTheLogFolderEvenWithoutDesktop) {
  TestApp t;
  auto logs = *t.app().folders().log_dir;
  auto a = t.call("cmd_reveal_log_folder");
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  // The test handle has no desktop services, so opening it fails with a sentence.
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.value.is_string());
}

TEST(PanicHook, WritesExactlyOneRedactedLine) {
  TempDir dir;
  EXPECT_EXIT(
      {
        if (!log::install(dir.path(), false)) std::_Exit(3);
        fatal("patient Jane Doe said something private");
      },
      ::testing::ExitedWithCode(101), "");
  std::string text = slurp(dir.path() / "tessarine.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("[app_lib][ERROR] Panic at "), std::string::npos) << text;
  EXPECT_NE(text.find("log_test.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find(" [payload redacted to keep PHI out of logs]\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Jane"), std::string::npos) << text;
}

TEST(PanicHook, BeforeTheLoggerNothingIsWritten) {
  TempDir dir;
  EXPECT_EXIT(fatal("before logging"), ::testing::ExitedWithCode(101), "before logging");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(AppContext, WindowAndIdentityAndFailureOnItsThread) {
  auto ctx = build_on_large_stack(build_app_context);
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->identifier, "com.tessarine.notes");
  EXPECT_EQ(ctx->window.label, "main");
  EXPECT_EQ(ctx->window.width, 1280);
  EXPECT_EQ(ctx->window.min_height, 600);
  auto failing = build_on_large_stack([]() -> AppContext { throw std::runtime_error("x"); });
  ASSERT_FALSE(failing.has_value());
  // The caller tells a build that failed from a thread that could not start by the kind alone.
  EXPECT_EQ(failing.error().kind, ContextError::Kind::BuildFailed);
  EXPECT_EQ(failing.error().text, "generated context failed during creation");
}

}  // namespace
}  // namespace tess
