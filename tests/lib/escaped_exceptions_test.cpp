// An exception that escapes a command, a background task or an event's delivery ends neither
// the process nor its worker: it is logged by where it ran, never with its text, and the caller
// is answered with an error.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "lib/app.hpp"
#include "lib/dispatcher.hpp"
#include "lib/log.hpp"
#include "support/audio_fixtures.hpp"
#include "support/test_app.hpp"

namespace tess {
namespace {

using testing::ScratchDir;
using testing::TestApp;

constexpr const char* kClinical = "the client said something private";

struct ThrowingSink : EventSink {
  void deliver(const std::string&, const std::string&) override {
    throw std::runtime_error(kClinical);
  }
};

TEST(EscapedExceptions, AreLoggedWithoutTheirTextAndAnsweredAsErrors) {
  ScratchDir logs;
  ASSERT_TRUE(log::install(logs.path(), false).has_value());

  // A background task: the worker goes on with the next one.
  TaskRuntime tasks(1);
  tasks.spawn([] { throw std::runtime_error(kClinical); });
  std::promise<void> next;
  tasks.spawn([&next] { next.set_value(); });
  EXPECT_EQ(next.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  tasks.stop();

  // A command body.
  TestApp t;
  const Dispatcher commands(
      {{"cmd_throws", Mode::Sync, [](CallContext&) -> CommandResult {
          throw std::runtime_error(kClinical);
        }}});
  std::promise<std::pair<bool, Json>> answered;
  commands.call(t.app(), "cmd_throws", Json::object(),
                [&answered](bool ok, Json value) { answered.set_value({ok, std::move(value)}); });
  const auto [ok, value] = answered.get_future().get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, "Command cmd_throws failed unexpectedly");

  // An event whose delivery throws.
  AppHandle app(Folders{}, std::make_shared<ThrowingSink>(), nullptr, 1);
  auto emitted = app.emit("notes-done", Json::object());
  ASSERT_FALSE(emitted.has_value());
  EXPECT_EQ(emitted.error(), "event notes-done could not be delivered");

  log::uninstall();
  const std::string logged = testing::read_bytes(logs / std::string(log::kFileName));
  for (const char* place : {"A background task ended with an unexpected error",
                            "Command cmd_throws ended with an unexpected error",
                            "Event notes-done ended with an unexpected error"}) {
    EXPECT_NE(logged.find(place), std::string::npos) << place << " in: " << logged;
  }
  EXPECT_EQ(logged.find(kClinical), std::string::npos) << logged;
}

}  // namespace
}  // namespace tess
