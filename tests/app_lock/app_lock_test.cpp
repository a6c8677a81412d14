#include "app_lock/app_lock.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/assembly.hpp"
#include "db/sql_commands.hpp"
#include "support/services_app.hpp"

namespace tess {
namespace {

using testing::CapturedLog;
using testing::MemorySecretStore;
using testing::ServicesApp;
using testing::TestApp;

class FakeVerifier final : public UserVerifier {
 public:
  std::expected<int, std::string> available = kAuthAvailable;
  std::expected<int, std::string> result = kAuthVerified;
  int verifications = 0;
  std::string prompt;

  std::expected<int, std::string> availability() override { return available; }
  std::expected<int, std::string> verify(const std::string& shown) override {
    ++verifications;
    prompt = shown;
    return result;
  }
};

// The hold-backs a throttle asked for, instead of waiting them.
struct RecordedWaits {
  std::shared_ptr<std::vector<std::chrono::milliseconds>> waits =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  UnlockThrottle::Sleeper sleeper() const {
    return [waits = waits](std::chrono::milliseconds d) { waits->push_back(d); };
  }
};

FakeVerifier& install_verifier(AppHandle& app, const RecordedWaits& waits = {}) {
  auto fake = std::make_unique<FakeVerifier>();
  FakeVerifier& ref = *fake;
  app.state().manage(std::make_shared<AppLockVerifier>(
      AppLockVerifier{std::move(fake), std::make_unique<UnlockThrottle>(waits.sleeper())}));
  return ref;
}

void store_lock(CredentialStore& store, std::string_view value) {
  ASSERT_TRUE(put_app_lock_stored(store, value).has_value());
}

std::optional<std::string> stored_lock(CredentialStore& store) {
  auto read = get_app_lock_stored(store);
  EXPECT_FALSE(read.failed());
  return read.found() ? std::optional<std::string>(read.text) : std::nullopt;
}

TEST(AppLockVerification, UnavailableAnswersItsSentenceWithoutAPrompt) {
  struct Case {
    int code;
    const char* sentence;
  };
  const Case cases[] = {
      {kAuthDeviceNotPresent,
       "No password verification is configured for Tessarine on this computer."},
      {kAuthNotConfiguredForUser, "Password verification isn't set up for this user account."},
      {kAuthDisabledByPolicy,
       "Password verification is disabled by the system's policy on this computer."},
      {kAuthDeviceBusy, "Password verification is busy. Try again in a moment."},
      {17, "Password verification is unavailable on this computer."},
      {-1, "Password verification is unavailable on this computer."},
  };
  for (const auto& c : cases) {
    FakeVerifier fake;
    fake.available = c.code;
    auto outcome = verify_user(fake);
    ASSERT_FALSE(outcome.has_value()) << c.code;
    EXPECT_EQ(outcome.error(), c.sentence);
    EXPECT_EQ(fake.verifications, 0) << "no prompt when not available";
    EXPECT_FALSE(verification_available(fake));
  }
  FakeVerifier broken;
  broken.available = std::unexpected(std::string("PAM configuration unreadable"));
  EXPECT_EQ(verify_user(broken).error(),
            "Password verification availability check failed: PAM configuration unreadable");
  EXPECT_FALSE(verification_available(broken));
}

TEST(AppLockVerification, EachResultHasItsSentence) {
  struct Case {
    int code;
    const char* sentence;  // nullptr: verified
  };
  const Case cases[] = {
      {kAuthVerified, nullptr},
      {kAuthResultDeviceNotPresent, "Password verification isn't configured on this computer."},
      {kAuthResultNotConfiguredForUser, "Password verification isn't configured on this computer."},
      {kAuthResultDisabledByPolicy, "Password verification is disabled by the system's policy."},
      {kAuthResultDeviceBusy, "Password verification is busy. Try again in a moment."},
      {kAuthRetriesExhausted, "Too many failed attempts. Wait a moment, then try again."},
      {kAuthCanceled, "Authentication was cancelled."},
      {kAuthFailed, "Authentication was cancelled or failed."},
      {kAuthWrongPassword,
       "That password was not accepted. Enter the password you sign in to this computer with."},
      {42, "Authentication was cancelled or failed."},
  };
  for (const auto& c : cases) {
    FakeVerifier fake;
    fake.result = c.code;
    auto outcome = verify_user(fake);
    EXPECT_EQ(fake.prompt, "Unlock Tessarine to access patient data.");
    if (c.sentence == nullptr) {
      EXPECT_TRUE(outcome.has_value());
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.code;
      EXPECT_EQ(outcome.error(), c.sentence);
    }
  }
  FakeVerifier broken;
  broken.result = std::unexpected(std::string("Conversation error"));
  EXPECT_EQ(verify_user(broken).error(), "Password prompt failed: Conversation error");
}

TEST(AppLockCommands, AvailabilityAndAuthenticateAnswerThroughTheDispatcher) {
  ServicesApp s;
  auto& fake = install_verifier(s.app());
  EXPECT_EQ(s.call("cmd_check_auth_availability").value, Json(true));
  fake.available = kAuthDeviceBusy;
  EXPECT_EQ(s.call("cmd_check_auth_availability").value, Json(false));
  fake.available = std::unexpected(std::string("broken"));
  auto broken = s.call("cmd_check_auth_availability");
  EXPECT_TRUE(broken.ok);
  EXPECT_EQ(broken.value, Json(false));

  fake.available = kAuthAvailable;
  fake.result = kAuthCanceled;
  auto cancelled = s.call("cmd_authenticate");
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.value, Json("Authentication was cancelled."));
  fake.result = kAuthVerified;
  auto verified = s.call("cmd_authenticate");
  EXPECT_TRUE(verified.ok);
  EXPECT_EQ(verified.value, Json(nullptr));
}

// Before onboarding only an exact "true" is on. After it the switch is always stored, so one that
// is gone or garbled was changed behind the app's back and reads as on: only "false" is off.
TEST(AppLockSwitch, OnForExactTrueAndFailingClosedOnceOnboardingIsComplete) {
  struct Case {
    std::optional<std::string> stored;
    bool on_before_onboarding;
    bool on_after_onboarding;
  };
  const Case cases[] = {
      {std::nullopt, false, true}, {"true", true, true},  {"false", false, false},
      {"True", false, true},       {"TRUE", false, true}, {"1", false, true},
      {"", false, true},           {"true ", false, true}, {"false ", false, true},
  };
  for (const bool onboarded : {false, true}) {
    for (const auto& c : cases) {
      ServicesApp s;
      if (onboarded) s.set("onboarding_complete", "1");
      if (c.stored) store_lock(s.credentials(), *c.stored);
      const bool on = onboarded ? c.on_after_onboarding : c.on_before_onboarding;
      EXPECT_EQ(s.call("cmd_get_app_lock_enabled").value, Json(on))
          << '"' << c.stored.value_or("(nothing)") << "\" onboarded " << onboarded;
      EXPECT_EQ(app_lock_reads_on(s.credentials(), onboarded), on);
    }
  }
  ServicesApp s;
  s.break_secrets_file();
  auto broken = s.call("cmd_get_app_lock_enabled");
  EXPECT_TRUE(broken.ok);
  EXPECT_EQ(broken.value, Json(true));
}

TEST(AppLockSwitch, SetStoresThenEmitsTheNewState) {
  ServicesApp s;
  install_verifier(s.app());
  ASSERT_TRUE(s.call("cmd_set_app_lock_enabled", {{"enabled", true}}).ok);
  EXPECT_EQ(stored_lock(s.credentials()), "true");
  auto off = s.call("cmd_set_app_lock_enabled", {{"enabled", false}});
  ASSERT_TRUE(off.ok) << off.value;
  EXPECT_EQ(off.value, Json(nullptr));
  EXPECT_EQ(stored_lock(s.credentials()), "false");
  auto events = s.t().events().events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "app-lock-changed");
  EXPECT_EQ(events[0].payload, Json(true));
  EXPECT_EQ(events[1].name, "app-lock-changed");
  EXPECT_EQ(events[1].payload, Json(false));
}

TEST(AppLockSwitch, FailedStoreAnswersTheStoreErrorAndEmitsNothing) {
  TestApp t;
  auto memory = std::make_unique<MemorySecretStore>();
  memory->entries[{std::string(kAppLockCredentialService), "enabled"}] = "true";
  memory->refused = {"enabled"};
  auto store = std::make_shared<CredentialStore>(std::move(memory));
  t.app().state().manage(store);
  install_verifier(t.app());
  auto a = t.call("cmd_set_app_lock_enabled", {{"enabled", false}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("Platform secure storage failure: the keyring refused the item"));
  EXPECT_TRUE(t.events().events().empty());
  EXPECT_EQ(store->read(kAppLockCredentialService, "enabled").text, "true");
}

// Anyone at the keyboard of a locked app must not be able to make every record disappear: the
// database reset asks for the lock's password first while the lock is on.
TEST(AppLockSwitch, TheDatabaseResetNeedsTheLocksPasswordWhileTheLockIsOn) {
  ServicesApp s;
  auto& fake = install_verifier(s.app());
  store_lock(s.credentials(), "true");
  start_app_lock(s.app());
  auto setup_error = std::make_shared<DbSetupError>();
  **setup_error->text.lock() = DbError::key_mismatch().display();
  s.app().state().manage(setup_error);
  const auto data = *s.app().app_data_dir();
  const auto key_before = read_file(data / ".dbkey");
  ASSERT_TRUE(key_before.has_value());

  fake.result = kAuthCanceled;
  auto refused = s.call("cmd_reset_database");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, Json("Authentication was cancelled."));
  EXPECT_EQ(fake.verifications, 1);
  EXPECT_EQ(read_file(data / ".dbkey"), key_before);

  fake.result = kAuthVerified;
  auto reset = s.call("cmd_reset_database");
  EXPECT_TRUE(reset.ok) << reset.value;
  EXPECT_EQ(fake.verifications, 2);
  EXPECT_NE(read_file(data / ".dbkey"), key_before);

  // With the lock off nobody is asked.
  store_lock(s.credentials(), "false");
  **setup_error->text.lock() = DbError::key_mismatch().display();
  EXPECT_TRUE(s.call("cmd_reset_database").ok);
  EXPECT_EQ(fake.verifications, 2);
}

TEST(AppLockSwitch, TurningOffNeedsAVerificationWhenOneIsAvailable) {
  ServicesApp s;
  auto& fake = install_verifier(s.app());
  store_lock(s.credentials(), "true");
  fake.result = kAuthCanceled;
  auto refused = s.call("cmd_set_app_lock_enabled", {{"enabled", false}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, Json("Authentication was cancelled."));
  EXPECT_EQ(stored_lock(s.credentials()), "true");
  EXPECT_TRUE(s.t().events().events().empty());

  fake.result = kAuthVerified;
  ASSERT_TRUE(s.call("cmd_set_app_lock_enabled", {{"enabled", false}}).ok);
  EXPECT_EQ(stored_lock(s.credentials()), "false");
  EXPECT_EQ(fake.verifications, 2);

  // Without a way to verify, the lock could never be opened: it is let go without a prompt.
  store_lock(s.credentials(), "true");
  fake.available = kAuthDeviceNotPresent;
  ASSERT_TRUE(s.call("cmd_set_app_lock_enabled", {{"enabled", false}}).ok);
  EXPECT_EQ(stored_lock(s.credentials()), "false");
  EXPECT_EQ(fake.verifications, 2);
  // Turning it on never asks.
  fake.available = kAuthAvailable;
  ASSERT_TRUE(s.call("cmd_set_app_lock_enabled", {{"enabled", true}}).ok);
  EXPECT_EQ(fake.verifications, 2);
}

// A verifier that holds until released, as the password dialog does while the user types.
class HeldVerifier final : public UserVerifier {
 public:
  std::promise<void> asked;
  std::shared_future<void> released;
  std::expected<int, std::string> availability() override { return kAuthAvailable; }
  std::expected<int, std::string> verify(const std::string&) override {
    asked.set_value();
    released.wait();
    return kAuthVerified;
  }
};

// While the switch waits for the password, the other commands of the serial lane still answer.
TEST(AppLockSwitch, WaitingForThePasswordHoldsUpNoOtherCommand) {
  ServicesApp s;
  store_lock(s.credentials(), "true");
  std::promise<void> release;
  auto held = std::make_unique<HeldVerifier>();
  held->released = release.get_future().share();
  auto asked = held->asked.get_future();
  s.app().state().manage(std::make_shared<AppLockVerifier>(AppLockVerifier{std::move(held)}));
  auto submit = [&](const char* name, Json args) {
    auto p = std::make_shared<std::promise<Json>>();
    auto f = p->get_future();
    app_dispatcher().submit(s.app(), name, args.dump(), [p](bool, Json v) { p->set_value(v); });
    return f;
  };
  auto off = submit("cmd_set_app_lock_enabled", {{"enabled", false}});
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto read = submit("cmd_get_app_lock_enabled", Json::object());
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(read.get(), Json(true));
  EXPECT_EQ(off.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(off.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(off.get(), Json(nullptr));
  EXPECT_EQ(stored_lock(s.credentials()), "false");
}

using std::chrono::milliseconds;

// Ten wrong passwords, then the right one: the first three answer at once, then each wrong answer
// is held back twice as long as the one before, up to the cap; the right one is still accepted
// and starts the count again. A closed dialog or a verifier that could not ask is no guess.
TEST(UnlockBackOff, WrongAnswersAreHeldBackLongerEachTimeAndTheRightOneStillOpens) {
  RecordedWaits recorded;
  UnlockThrottle throttle(recorded.sleeper());
  FakeVerifier fake;
  fake.result = kAuthFailed;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(verify_user(fake, &throttle).error(), "Authentication was cancelled or failed.");
  }
  const std::vector<milliseconds> held = {milliseconds(1000), milliseconds(2000),
                                          milliseconds(4000), milliseconds(8000),
                                          milliseconds(16000), milliseconds(30000),
                                          milliseconds(30000)};
  EXPECT_EQ(*recorded.waits, held);
  EXPECT_EQ(throttle.failures(), 10);

  fake.result = kAuthVerified;
  EXPECT_TRUE(verify_user(fake, &throttle).has_value());
  EXPECT_EQ(throttle.failures(), 0);
  EXPECT_EQ(recorded.waits->size(), held.size()) << "a right answer is never held back";

  for (const int neutral : {kAuthCanceled, kAuthResultDeviceBusy, kAuthResultNotConfiguredForUser}) {
    fake.result = neutral;
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(verify_user(fake, &throttle).has_value());
  }
  fake.result = std::unexpected(std::string("Conversation error"));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(verify_user(fake, &throttle).has_value());
  EXPECT_EQ(throttle.failures(), 0);
  EXPECT_EQ(recorded.waits->size(), held.size());

  // "Too many attempts" from the verifier itself is a wrong answer too.
  fake.result = kAuthRetriesExhausted;
  for (int i = 0; i < 4; ++i) (void)verify_user(fake, &throttle);
  EXPECT_EQ(recorded.waits->back(), milliseconds(1000));

  // So is the password check's own "wrong password", which the dialog words apart.
  fake.result = kAuthVerified;
  ASSERT_TRUE(verify_user(fake, &throttle).has_value());
  const auto before = recorded.waits->size();
  fake.result = kAuthWrongPassword;
  for (int i = 0; i < 4; ++i) (void)verify_user(fake, &throttle);
  EXPECT_EQ(throttle.failures(), 4);
  ASSERT_EQ(recorded.waits->size(), before + 1);
  EXPECT_EQ(recorded.waits->back(), milliseconds(1000));

  for (const auto& [failures, delay] : std::vector<std::pair<int, milliseconds>>{
           {0, milliseconds(0)}, {3, milliseconds(0)}, {4, milliseconds(1000)},
           {8, milliseconds(16000)}, {9, milliseconds(30000)}, {1000, milliseconds(30000)}}) {
    EXPECT_EQ(UnlockThrottle::delay_after(failures), delay) << failures;
  }
}

// A verifier that keeps its dialog open until told to answer.
class OpenDialogVerifier final : public UserVerifier {
 public:
  std::expected<int, std::string> availability() override { return kAuthAvailable; }
  std::expected<int, std::string> verify(const std::string&) override {
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return answer_.has_value(); });
    const int answer = *answer_;
    answer_.reset();
    return answer;
  }
  void wait_until_asked(int times) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return asked_ >= times; });
  }
  void answer(int code) {
    std::lock_guard lock(mutex_);
    answer_ = code;
    changed_.notify_all();
  }
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  std::optional<int> answer_;
};

// Eight attempts at once: the seven that come while the first dialog is open are turned away at
// once, without a dialog of their own and without counting as guesses.
TEST(UnlockBackOff, AttemptsWhileOneIsOpenAreTurnedAwayAtOnce) {
  RecordedWaits recorded;
  UnlockThrottle throttle(recorded.sleeper());
  OpenDialogVerifier dialog;
  std::expected<void, std::string> first;
  std::thread opener([&] { first = verify_user(dialog, &throttle); });
  dialog.wait_until_asked(1);
  std::vector<std::string> answers(7);
  {
    std::vector<std::jthread> others;
    for (auto& a : answers) others.emplace_back([&] { a = verify_user(dialog, &throttle).error(); });
  }
  for (const auto& a : answers) EXPECT_EQ(a, "Password verification is busy. Try again in a moment.");
  EXPECT_EQ(dialog.asked(), 1);
  dialog.answer(kAuthVerified);
  opener.join();
  EXPECT_TRUE(first.has_value());
  EXPECT_EQ(throttle.failures(), 0);
  EXPECT_TRUE(recorded.waits->empty());

  // Once the first has answered, the next attempt gets its own turn.
  std::thread next([&] { first = verify_user(dialog, &throttle); });
  dialog.wait_until_asked(2);
  dialog.answer(kAuthFailed);
  next.join();
  EXPECT_FALSE(first.has_value());
  EXPECT_EQ(throttle.failures(), 1);
}

// The commands that ask for the password share the registered verifier's throttle.
TEST(UnlockBackOff, TheUnlockCommandsShareOneCount) {
  ServicesApp s;
  RecordedWaits recorded;
  auto& fake = install_verifier(s.app(), recorded);
  store_lock(s.credentials(), "true");
  start_app_lock(s.app());
  fake.result = kAuthFailed;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(s.call("cmd_authenticate").ok);
  EXPECT_FALSE(s.call("cmd_set_app_lock_enabled", {{"enabled", false}}).ok);
  EXPECT_FALSE(s.call("cmd_authenticate").ok);
  EXPECT_EQ(*recorded.waits, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000)}));
  fake.result = kAuthVerified;
  EXPECT_TRUE(s.call("cmd_authenticate").ok);
  EXPECT_FALSE(s.app().state().get<AppLockState>()->locked());
}

// A clock the test moves, and a sleeper that records each wait and lets it pass on that clock.
struct ManualTime {
  std::shared_ptr<std::chrono::system_clock::time_point> now =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::sys_days{
          std::chrono::year{2026} / std::chrono::December / std::chrono::day{18}});
  RecordedWaits recorded;
  UnlockThrottle::Clock clock() const {
    return [now = now] { return *now; };
  }
  UnlockThrottle::Sleeper sleeper() const {
    return [now = now, waits = recorded.waits](milliseconds d) {
      waits->push_back(d);
      *now += d;
    };
  }
};

// Six wrong passwords, then the process ends inside the sixth one's hold-back and starts again:
// the new throttle reads the count and the time of the last wrong answer from the store, so the
// seventh attempt waits out what is left of that hold-back before the dialog opens, and its own
// wrong answer is held back as the seventh, not as a first free guess. A clock that went back
// leaves the whole hold-back to wait.
TEST(UnlockBackOff, ARestartKeepsTheCountAndNeverShortensTheWait) {
  struct Case {
    const char* what;
    milliseconds restart_after;  // from the sixth wrong answer to the seventh attempt
    milliseconds wait_before_dialog;
  };
  const Case cases[] = {
      {"restart one second into the hold-back", milliseconds(1000), milliseconds(3000)},
      {"restart at once", milliseconds(0), milliseconds(4000)},
      {"hold-back already over", milliseconds(10000), milliseconds(0)},
      {"clock moved back an hour", milliseconds(-3600000), milliseconds(4000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServicesApp s;
    ManualTime time;
    FakeVerifier fake;
    fake.result = kAuthWrongPassword;
    const auto sixth_at = [&] {
      // The process ends inside the last hold-back: its wait never lets the clock pass.
      UnlockThrottle before([](milliseconds) {}, &s.credentials(), time.clock());
      for (int i = 0; i < 6; ++i) (void)verify_user(fake, &before);
      EXPECT_EQ(before.failures(), 6);
      return *time.now;
    }();
    *time.now = sixth_at + c.restart_after;

    UnlockThrottle after(time.sleeper(), &s.credentials(), time.clock());
    EXPECT_EQ(after.failures(), 6);
    EXPECT_TRUE(time.recorded.waits->empty()) << "nothing waits before an attempt is made";
    const int dialogs_before = fake.verifications;
    EXPECT_EQ(verify_user(fake, &after).error(),
              "That password was not accepted. Enter the password you sign in to this computer "
              "with.");
    EXPECT_EQ(fake.verifications, dialogs_before + 1);
    std::vector<milliseconds> expected;
    if (c.wait_before_dialog.count() > 0) expected.push_back(c.wait_before_dialog);
    expected.push_back(UnlockThrottle::delay_after(7));
    EXPECT_EQ(*time.recorded.waits, expected);
    EXPECT_EQ(after.failures(), 7);

    // The next attempt in the same process waits nothing more than its own answer's hold-back.
    time.recorded.waits->clear();
    fake.result = kAuthVerified;
    EXPECT_TRUE(verify_user(fake, &after).has_value());
    EXPECT_TRUE(time.recorded.waits->empty());

    // The right password starts the count again, for the next start too.
    UnlockThrottle next_start(time.sleeper(), &s.credentials(), time.clock());
    EXPECT_EQ(next_start.failures(), 0);
    EXPECT_TRUE(verify_user(fake, &next_start).has_value());
    EXPECT_TRUE(time.recorded.waits->empty());
  }
}

// The app's own throttle reads the stored count; a stored text it cannot read counts nothing.
TEST(UnlockBackOff, TheStartedLockReadsTheStoredCount) {
  for (const auto& [stored, count] : std::vector<std::pair<std::string, int>>{
           {"6 1797552000000", 6}, {"2 0", 2}, {"six", 0}, {"6", 0}, {"-1 5", 0}, {"6 5 x", 0}}) {
    ServicesApp s;
    ASSERT_TRUE(
        s.credentials().write(kAppLockCredentialService, kUnlockFailuresAccount, stored).has_value());
    start_app_lock(s.app());
    EXPECT_EQ(s.app().state().get<AppLockVerifier>()->throttle->failures(), count) << stored;
  }
}

TEST(AppLockDefaults, OnboardingStoresOffOnlyWhenNothingIsStored) {
  ServicesApp s;
  app_lock_default_off(s.credentials());
  EXPECT_EQ(stored_lock(s.credentials()), "false");
  for (const char* stored : {"true", "True", "1", ""}) {
    store_lock(s.credentials(), stored);
    app_lock_default_off(s.credentials());
    EXPECT_EQ(stored_lock(s.credentials()), stored);
  }
  s.break_secrets_file();
  app_lock_default_off(s.credentials());
  EXPECT_EQ(s.secrets_bytes(), "not json");
}

TEST(AppLockDefaults, OldInstallationRule) {
  struct Case {
    const char* first_launch;
    std::optional<std::string> onboarding;
    std::optional<std::string> stored;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"2026-09-05", "1", std::nullopt, "true"},
      {"2020-01-01", "1", std::nullopt, "true"},
      {"2026-09-06", "1", std::nullopt, std::nullopt},
      {"2026-09-05", "true", std::nullopt, std::nullopt},
      {"2026-09-05", std::nullopt, std::nullopt, std::nullopt},
      {"2026-09-05", "1", "false", "false"},
      {"2026-09-05", "1", "True", "True"},
      {"2026-09-05", "1", "", ""},
  };
  for (const auto& c : cases) {
    ServicesApp s;
    CapturedLog log;
    ASSERT_TRUE(
        write_app_credential(s.credentials(), kFirstLaunchDateAccount, c.first_launch).has_value());
    if (c.onboarding) s.set("onboarding_complete", *c.onboarding);
    if (c.stored) store_lock(s.credentials(), *c.stored);
    pin_app_lock_for_old_installs(s.credentials(), s.db());
    EXPECT_EQ(stored_lock(s.credentials()), c.after)
        << c.first_launch << " " << c.onboarding.value_or("-");
    const bool pinned = c.after == "true" && !c.stored;
    const std::string line = fmt::format(
        "[app_lib::app_lock][WARN] App lock: pinning ON for pre-TESS-456 install (first launch "
        "{})\n",
        c.first_launch);
    EXPECT_EQ(log.text().find(line) != std::string::npos, pinned) << log.text();
  }
}

TEST(AppLockDefaults, OldInstallationRuleWritesNothingOverAnUnreadableStore) {
  ServicesApp s;
  s.set("onboarding_complete", "1");
  s.break_secrets_file();
  pin_app_lock_for_old_installs(s.credentials(), s.db());
  EXPECT_EQ(s.secrets_bytes(), "not json");
}

// Clinical commands wait behind the lock; db_query stands for them.
TEST(AppLockGuard, ClinicalCommandsAreRefusedUntilAuthenticated) {
  ServicesApp s;
  auto& fake = install_verifier(s.app());
  auto lock = std::make_shared<AppLockState>();
  lock->lock();
  s.app().state().manage(lock);
  const Json query = {{"statement", "SELECT 1 AS one"}, {"params", Json::array()}};
  auto refused = s.call("db_query", query);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, Json("Tessarine is locked. Unlock it to access patient data."));
  EXPECT_TRUE(s.call("cmd_get_eula_status").ok) << "the start-up gate still answers";

  fake.result = kAuthCanceled;
  EXPECT_FALSE(s.call("cmd_authenticate").ok);
  EXPECT_FALSE(s.call("db_query", query).ok);
  fake.result = kAuthVerified;
  ASSERT_TRUE(s.call("cmd_authenticate").ok);
  EXPECT_FALSE(lock->locked());
  auto answered = s.call("db_query", query);
  EXPECT_TRUE(answered.ok) << answered.value;
}

// All that a test application keeps: every table's rows, every other file under its home with
// its bytes, and the events it sent.
Json kept_state(ServicesApp& s) {
  Json state = Json::object();
  auto tables = s.db().with([](SqlConnection& c) {
    return c.query_map("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
                       [](const SqlStatement& st) { return st.get<std::string>(0); });
  });
  EXPECT_TRUE(tables.has_value());
  for (const auto& table : tables.value_or(std::vector<std::string>{})) {
    auto rows = s.db().with(
        [&](SqlConnection& c) { return query_confined(c, "SELECT * FROM \"" + table + "\"", {}); });
    EXPECT_TRUE(rows.has_value()) << table;
    state["rows"][table] = rows.value_or(Json());
  }
  const auto home = s.t().home();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    const auto name = entry.path().filename().string();
    if (entry.is_directory() || name.starts_with("tessarine.db")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    state["files"][std::filesystem::relative(entry.path(), home).string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  state["events"] = s.t().events().events().size();
  return state;
}

// Calls that change what the app keeps, with arguments they accept once it is unlocked.
const std::pair<const char*, Json> kChangingCalls[] = {
    {"cmd_set_transcript_retention_policy", {{"policy", "delete_after_30_days"}}},
    {"cmd_set_audio_retention_policy", {{"policy", "keep_forever"}}},
    {"cmd_set_config", {{"key", "terminology"}, {"value", "patient"}}},
    {"cmd_accept_eula", Json::object()},
    {"cmd_complete_onboarding", Json::object()},
    {"cmd_set_privacy_mode", {{"enabled", true}}},
    {"cmd_create_office", {{"name", "North"}, {"address", "1 Road"}}},
    {"cmd_set_cpt_default", {{"sessionType", "individual"}, {"code", "90834"}}},
    {"create_patient", {{"name", "Jordan Example"}}},
    {"cmd_set_diagnostics_enabled", {{"enabled", false}}},
    {"db_execute",
     {{"statement", "INSERT INTO app_config (key, value) VALUES ('x', 'y')"},
      {"params", Json::array()}}},
};

TEST(AppLockGuard, EveryCommandOutsideTheAllowListIsRefusedAndChangesNothing) {
  ServicesApp s;
  install_verifier(s.app());
  s.set("terminology", "client");
  auto lock = std::make_shared<AppLockState>();
  lock->lock();
  s.app().state().manage(lock);
  const Json before = kept_state(s);

  const Json refusal = Json(std::string(kAppLockedRefusal));
  for (std::string_view name : app_dispatcher().names()) {
    if (allowed_while_locked(name, Json::object())) continue;
    auto answer = s.call(std::string(name));
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.value, refusal) << name;
  }
  for (const auto& [name, args] : kChangingCalls) {
    EXPECT_EQ(s.call(name, args).value, refusal) << name;
  }
  // Reads of settings, offices, policies and storage figures wait for the unlock too.
  for (const auto& [name, args] : std::initializer_list<std::pair<const char*, Json>>{
           {"cmd_get_config", {{"key", "practice_name"}}},
           {"cmd_list_offices", Json::object()},
           {"cmd_get_transcript_retention_policy", Json::object()},
           {"cmd_get_storage_usage", Json::object()},
       }) {
    EXPECT_EQ(s.call(name, args).value, refusal) << name;
  }
  EXPECT_EQ(kept_state(s), before);

  // What the lock screen and the gate read still answers.
  EXPECT_EQ(s.call("cmd_get_config", {{"key", "terminology"}}).value, "client");
  EXPECT_EQ(s.call("cmd_get_privacy_mode").value, false);
  EXPECT_TRUE(s.call("cmd_get_app_lock_enabled").ok);
  EXPECT_TRUE(s.call("cmd_get_db_setup_error").ok);

  // Once unlocked the same calls go through: the lock alone held them back.
  ASSERT_TRUE(s.call("cmd_authenticate").ok);
  for (const auto& [name, args] : kChangingCalls) {
    auto answer = s.call(name, args);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.value;
  }
  EXPECT_NE(kept_state(s)["rows"], before["rows"]);
}

TEST(AppLockStart, LockedAtStartWhileTheLockIsOnOrUnreadable) {
  struct Case {
    std::optional<std::string> stored;
    bool broken_store;
    bool locked;
  };
  const Case cases[] = {
      {std::nullopt, false, false}, {"false", false, false},    {"True", false, false},
      {"true", false, true},        {std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    ServicesApp s;
    if (c.stored) store_lock(s.credentials(), *c.stored);
    if (c.broken_store) s.break_secrets_file();
    start_app_lock(s.app());
    auto* state = s.app().state().get<AppLockState>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->locked(), c.locked) << c.stored.value_or("-") << c.broken_store;
  }
  // A recent installation (no pin) whose switch was deleted after onboarding starts locked.
  ServicesApp s;
  ASSERT_TRUE(
      write_app_credential(s.credentials(), kFirstLaunchDateAccount, "2026-10-01").has_value());
  s.set("onboarding_complete", "1");
  start_app_lock(s.app());
  EXPECT_TRUE(s.app().state().get<AppLockState>()->locked());
  EXPECT_EQ(stored_lock(s.credentials()), std::nullopt);
}

TEST(AppLockStart, AnOldInstallationIsPinnedAndLockedInTheSameStart) {
  ServicesApp s;
  ASSERT_TRUE(
      write_app_credential(s.credentials(), kFirstLaunchDateAccount, "2026-01-10").has_value());
  s.set("onboarding_complete", "1");
  start_app_lock(s.app());
  EXPECT_EQ(stored_lock(s.credentials()), "true");
  EXPECT_TRUE(s.app().state().get<AppLockState>()->locked());
}

// Answers a scripted sequence of lock states, then keeps the last one.
class ScriptedProbe final : public ScreenLockProbe {
 public:
  explicit ScriptedProbe(std::vector<std::optional<bool>> script) : script_(std::move(script)) {}
  std::optional<bool> screen_asleep() override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto value = script_[std::min(polls_, script_.size() - 1)];
    ++polls_;
    polled_.notify_all();
    return value;
  }
  // Waits until the script ran through and two more polls settled on its last state.
  bool wait_done() {
    std::unique_lock<std::mutex> lock(mutex_);
    return polled_.wait_for(lock, std::chrono::seconds(10),
                            [&] { return polls_ >= script_.size() + 2; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable polled_;
  std::vector<std::optional<bool>> script_;
  std::size_t polls_ = 0;
};

std::size_t sleep_events(testing::TestApp& t) {
  std::size_t n = 0;
  for (const auto& e : t.events().events()) {
    if (e.name == "screen-did-sleep") {
      EXPECT_TRUE(e.payload.is_null());
      ++n;
    }
  }
  return n;
}

TEST(ScreenSleepWatcher, OneEventPerSleepAndTheLockFollowsTheSwitch) {
  const std::vector<std::optional<bool>> script = {true, true, true,  false, std::nullopt,
                                                   true, true, false, false, true};
  for (const char* lock_setting : {"true", "false"}) {
    ServicesApp s;
    store_lock(s.credentials(), lock_setting);
    auto lock = std::make_shared<AppLockState>();
    s.app().state().manage(lock);
    auto probe = std::make_unique<ScriptedProbe>(script);
    auto& scripted = *probe;
    spawn_screen_sleep_watcher(s.app(), std::move(probe), std::chrono::milliseconds(2));
    ASSERT_TRUE(scripted.wait_done());
    // Asleep at the first poll, again after awake, and again after a poll without an answer.
    EXPECT_EQ(sleep_events(s.t()), 3u) << lock_setting;
    EXPECT_EQ(lock->locked(), std::string_view(lock_setting) == "true");
  }
}

TEST(ScreenSleepWatcher, StaysQuietWithoutAnAnswerAndStartsOnce) {
  ServicesApp s;
  auto silent = std::make_unique<ScriptedProbe>(std::vector<std::optional<bool>>{std::nullopt});
  auto& first = *silent;
  spawn_screen_sleep_watcher(s.app(), std::move(silent), std::chrono::milliseconds(2));
  // A second watcher would report this sleep at once; the call does nothing.
  spawn_screen_sleep_watcher(
      s.app(), std::make_unique<ScriptedProbe>(std::vector<std::optional<bool>>{true}),
      std::chrono::milliseconds(2));
  ASSERT_TRUE(first.wait_done());
  EXPECT_EQ(sleep_events(s.t()), 0u);
}

}  // namespace
}  // namespace tess
