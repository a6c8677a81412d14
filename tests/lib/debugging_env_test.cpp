#include "lib/debugging_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/scoped_env.hpp"

namespace tess {
namespace {

// Every spelling the engine turns into a remote-debugging switch once it has split the variable
// and taken its quotes away, and the harmless neighbours that must not be mistaken for one.
TEST(RemoteDebugging, EverySpellingOfTheSwitchIsFoundAsTheEngineReadsIt) {
  const struct {
    const char* flags;
    bool opens;
  } cases[] = {
      {"--remote-debugging-port=9222", true},
      {"--remote-debugging-port 9222", true},
      {"--disable-gpu --remote-debugging-port=9222 --no-sandbox", true},
      {"-remote-debugging-port=1", true},
      {"---remote-debugging-pipe", true},
      {"--remote-debugging-pipe", true},
      {"--remote-debugging-address=0.0.0.0", true},
      {"--remote-debugging-targets=x", true},
      {"  --disable-gpu\t--remote-debugging-port=0  ", true},
      // Quoted as a whole, in double or single quotes.
      {"\"--remote-debugging-port=39402\"", true},
      {"'--remote-debugging-port=39402'", true},
      {"--enable-logging \"--remote-debugging-port\" 39402", true},
      // A quote inside the word: the engine joins the pieces again.
      {"--enable-logging --remote\"-debugging-port=39410\"", true},
      {"--remote\"\"-debugging-port=1", true},
      {"\"--\"remote-debugging-port=1", true},
      {"-\"-remote-debug\"ging-pipe", true},
      {"--remote'-debugging'-port=1", true},
      {"--remote\\-debugging-port=1", true},
      // A quoted blank before the switch still leaves it the start of a word.
      {"\"--disable-gpu\" \"--remote-debugging-port=1\"", true},
      // Mixed case.
      {"--Remote-Debugging-Port=9222", true},
      {"--REMOTE-DEBUGGING-PIPE", true},
      // Neighbours.
      {"--remote-allow-origins=* --enable-logging", false},
      {"--disable-gpu --no-sandbox", false},
      {"--enable-features=remote-debugging-port", false},
      {"--user-agent=\"x --y\"", false},
      {"remote-debugging-port=1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(flags_open_remote_debugging(c.flags), c.opens) << c.flags;
}

TEST(RemoteDebugging, TheWholeVariableGoesWhenItTriesToOpenThePort) {
  testing::EnvOverride port("QTWEBENGINE_REMOTE_DEBUGGING", "0.0.0.0:9222");
  testing::EnvOverride flags("QTWEBENGINE_CHROMIUM_FLAGS",
                             "--disable-gpu --remote\"-debugging-port=9333\"");
  clear_remote_debugging_environment();
  EXPECT_EQ(std::getenv("QTWEBENGINE_REMOTE_DEBUGGING"), nullptr);
  EXPECT_EQ(std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"), nullptr);

  // Flags that open nothing are left as they are, quotes and all.
  testing::EnvOverride harmless("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --user-agent=\"a b\"");
  clear_remote_debugging_environment();
  EXPECT_STREQ(std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"), "--disable-gpu --user-agent=\"a b\"");
}

// The gate the window runs before the web engine starts. A user's build (made without the test
// rig option, as this test build is) opens no DevTools port whatever the environment holds: the
// application's own variable is ignored and the engine's are taken away. Only a rig's build
// hands the engine a loopback address.
TEST(RemoteDebugging, AUserBuildOpensNoPortWithBothVariablesSet) {
  const auto engine_would_listen = [] {
    const char* flags = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    return std::getenv("QTWEBENGINE_REMOTE_DEBUGGING") != nullptr ||
           (flags != nullptr && std::string_view(flags).find("remote-debugging") != std::string_view::npos);
  };
  const auto set_everything = [] {
    ::setenv("TESSARINE_REMOTE_DEBUGGING", "127.0.0.1:9222", 1);
    ::setenv("QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:9223", 1);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--remote-debugging-port=9224 --disable-gpu", 1);
  };
  testing::EnvOverride ours("TESSARINE_REMOTE_DEBUGGING", nullptr);
  testing::EnvOverride engine("QTWEBENGINE_REMOTE_DEBUGGING", nullptr);
  testing::EnvOverride flags("QTWEBENGINE_CHROMIUM_FLAGS", nullptr);

  set_everything();
  EXPECT_FALSE(configure_remote_debugging(false));
  EXPECT_FALSE(engine_would_listen());

  // This build's own setting, the one the window passes.
  if (!kTestRigBuild) {
    set_everything();
    EXPECT_FALSE(configure_remote_debugging());
    EXPECT_FALSE(engine_would_listen());
  }

  // A rig's build: only the application's variable opens it, and only on loopback.
  set_everything();
  EXPECT_TRUE(configure_remote_debugging(true));
  EXPECT_STREQ(std::getenv("QTWEBENGINE_REMOTE_DEBUGGING"), "127.0.0.1:9222");
  EXPECT_EQ(std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"), nullptr);
  for (const char* refused : {"0.0.0.0:9222", "9222", "localhost:9222", ""}) {
    set_everything();
    ::setenv("TESSARINE_REMOTE_DEBUGGING", refused, 1);
    EXPECT_FALSE(configure_remote_debugging(true)) << refused;
    EXPECT_FALSE(engine_would_listen()) << refused;
  }
}

TEST(RemoteDebugging, TheProgramsOwnSwitchesAreDroppedAndTheRestKeepTheirOrder) {
  std::vector<std::string> words = {"tessarine", "--remote-debugging-port=9222", "file.txt",
                                    "-remote-debugging-address=0.0.0.0", "--other"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int argc = drop_remote_debugging_arguments(static_cast<int>(words.size()), argv.data());
  ASSERT_EQ(argc, 3);
  EXPECT_STREQ(argv[0], "tessarine");
  EXPECT_STREQ(argv[1], "file.txt");
  EXPECT_STREQ(argv[2], "--other");
  EXPECT_EQ(argv[3], nullptr);
}

}  // namespace
}  // namespace tess
