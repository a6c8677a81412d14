/*
 * Decides when the back end is locked and what it takes to open it again. Start-up registers the
 * lock state, the verifier with its throttle and the polling watcher, then locks at once if the
 * stored switch reads as on; a sleep seen later locks again. Unlocking, switching the lock off and
 * resetting the database all go through verify_user, which checks availability, takes the
 * throttle's single turn, asks, and tells that turn the outcome before answering. The order in
 * start_app_lock matters, because later steps look up what earlier ones registered.
 */
#include "app_lock/app_lock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "lib/log.hpp"

namespace tess {
namespace {

constexpr std::string_view kTarget = "app_lib::app_lock";

// The default takes every code without a sentence of its own, since a verifier may return codes
// outside the enumeration. The views point at string literals, so they stay valid after the call.
std::string_view availability_sentence(int code) {
  switch (code) {
    case kAuthDeviceNotPresent:
      return "No password verification is configured for Tessarine on this computer.";
    case kAuthNotConfiguredForUser:
      return "Password verification isn't set up for this user account.";
    case kAuthDisabledByPolicy:
      return "Password verification is disabled by the system's policy on this computer.";
    case kAuthDeviceBusy:
      return "Password verification is busy. Try again in a moment.";
    default:
      return "Password verification is unavailable on this computer.";
  }
}

// These codes share their numbers with the availability codes but belong to a separate set: 1 to 4
// read much the same in both, while 5 to 8 exist only here. kAuthFailed and unknown codes end in
// the default sentence.
std::string_view result_sentence(int code) {
  switch (code) {
    case kAuthResultDeviceNotPresent:
    case kAuthResultNotConfiguredForUser:
      return "Password verification isn't configured on this computer.";
    case kAuthResultDisabledByPolicy:
      return "Password verification is disabled by the system's policy.";
    case kAuthResultDeviceBusy:
      return "Password verification is busy. Try again in a moment.";
    case kAuthRetriesExhausted:
      return "Too many failed attempts. Wait a moment, then try again.";
    case kAuthCanceled:
      return "Authentication was cancelled.";
    case kAuthWrongPassword:
      return "That password was not accepted. Enter the password you sign in to this computer "
             "with.";
    default:
      return "Authentication was cancelled or failed.";
  }
}

// The polling thread of the screen-sleep watcher; it stops when the application drops it.
class ScreenSleepWatcher {
 public:
  // Takes its share of AppLockState here, so that state must be registered before the watcher is
  // built. Without it on_sleep still emits the event but has nothing to lock.
  ScreenSleepWatcher(AppHandle& app, std::unique_ptr<ScreenLockProbe> probe,
                     std::chrono::milliseconds interval)
      : app_(app),
        probe_(std::move(probe)),
        interval_(interval),
        lock_state_(app.state().shared<AppLockState>()) {}

  // The job is stopped and waited for.
  ~ScreenSleepWatcher() = default;

  // The job captures this, so the watcher must stay at one address while it runs;
  // spawn_screen_sleep_watcher holds it in a shared_ptr. A job that cannot start is only logged,
  // and the rest of the app lock works without sleep detection.
  void start() {
    auto started = app_.jobs().start("screen-watch", [this](std::stop_token stop) { run(stop); });
    if (started) {
      thread_ = std::move(*started);
    } else {
      log::warn(kTarget, "The screen-sleep watcher did not start: {}", started.error());
    }
  }

 private:
  // Reports the change to asleep, not the state: polls of awake, asleep, asleep, awake, asleep
  // call on_sleep twice. A screen already asleep at the first poll is reported too.
  void run(const std::stop_token& stop) {
    bool sleep_reported = false;
    std::mutex mutex;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
      // A probe with no answer counts as awake. That also clears sleep_reported, so asleep, no
      // answer, asleep gives two reports.
      if (probe_->screen_asleep().value_or(false)) {
        if (!sleep_reported) on_sleep();
        sleep_reported = true;
      } else {
        sleep_reported = false;
      }
      // The mutex guards no data; the condition variable just needs one to wait on. As the
      // predicate stays false, the wait ends either after the full interval or as soon as stop is
      // requested, so shutdown does not have to sit out a poll interval.
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait_for(lock, stop, interval_, [] { return false; });
    }
  }

  void on_sleep() {
    // The back end locks before the interface hears of the sleep.
    if (lock_state_ && app_lock_reads_on(app_)) lock_state_->lock();
    (void)app_.emit("screen-did-sleep", Json(nullptr));
  }

  AppHandle& app_;
  std::unique_ptr<ScreenLockProbe> probe_;
  std::chrono::milliseconds interval_;
  std::shared_ptr<AppLockState> lock_state_;
  // Must stay the last member: members are destroyed in reverse order, so the job has ended before
  // the probe and lock state that run() uses go away.
  Job thread_;
};

CommandResult cmd_get_app_lock_enabled(CallContext& c) {
  // Fetched although its value is unused: app_lock_reads_on answers true when no store is
  // registered, and here a missing store should be an error instead.
  TESS_TRY(credentials, c.state<CredentialStore>("credentials"));
  (void)credentials;
  return Json(app_lock_reads_on(c.app()));
}

// Turning the lock off asks for the password first whenever it can be asked for. When it
// cannot, the lock could never be opened, so it is let go.
CommandResult cmd_set_app_lock_enabled(CallContext& c) {
  TESS_TRY(enabled, c.required<bool>("enabled"));
  TESS_TRY(credentials, c.state<CredentialStore>("credentials"));
  TESS_TRY(verifier, c.state<AppLockVerifier>("verifier"));
  // Switching on only stores the value. The back end is not locked at that moment but at the next
  // sleep or start, when the switch is read again.
  if (!enabled) {
    // Comes before the unlock and the write, so a refused or cancelled password leaves both the
    // lock state and the stored switch as they were.
    if (verification_available(*verifier->verifier)) TESS_CHECK(verify_user(*verifier));
    if (auto* lock = c.app().state().get<AppLockState>()) lock->unlock();
  }
  TESS_CHECK(put_app_lock_stored(*credentials, enabled ? "true" : "false"));
  (void)c.app().emit("app-lock-changed", Json(enabled));
  return Json(nullptr);
}

CommandResult cmd_check_auth_availability(CallContext& c) {
  TESS_TRY(verifier, c.state<AppLockVerifier>("verifier"));
  return Json(verification_available(*verifier->verifier));
}

CommandResult cmd_authenticate(CallContext& c) {
  TESS_TRY(verifier, c.state<AppLockVerifier>("verifier"));
  // May take long: it covers the dialog and, after repeated wrong answers, the hold-back. The
  // unlock below is reached only when the password was verified.
  TESS_CHECK(verify_user(*verifier));
  if (auto* lock = c.app().state().get<AppLockState>()) lock->unlock();
  return Json(nullptr);
}

bool onboarding_complete(AppDb& db) {
  auto done = get_config_value(db, "onboarding_complete");
  // A failed read, a missing setting and any value other than "1" all count as not complete.
  return done && *done && **done == "1";
}

}  // namespace

bool verification_available(UserVerifier& verifier) {
  auto code = verifier.availability();
  return code && *code == kAuthAvailable;
}

namespace {

// The stored count: the number of wrong answers, a blank and the time of the last one in
// milliseconds since the Unix epoch.
struct StoredFailures {
  int count = 0;
  std::chrono::system_clock::time_point last{};
};

// Accepts exactly one blank between two numbers and nothing after them. "4 1700000000000" gives a
// count of 4, while "4", "-1 5", "4  5" and "4 5x" give nothing. A number too large for its type
// is refused as well, because from_chars reports it as an error.
std::optional<StoredFailures> parse_stored_failures(std::string_view text) {
  StoredFailures parsed;
  long long millis = 0;
  const char* end = text.data() + text.size();
  auto [after_count, count_error] = std::from_chars(text.data(), end, parsed.count);
  // The test against the end comes before the dereference, since a text with only a count leaves
  // after_count one past the last character.
  if (count_error != std::errc() || parsed.count < 0 || after_count == end || *after_count != ' ')
    return std::nullopt;
  auto [after_time, time_error] = std::from_chars(after_count + 1, end, millis);
  if (time_error != std::errc() || after_time != end) return std::nullopt;
  parsed.last = std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
  return parsed;
}

}  // namespace

UnlockThrottle::UnlockThrottle(Sleeper sleep, CredentialStore* store, Clock clock)
    : sleep_(sleep ? std::move(sleep)
                   : Sleeper([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); })),
      store_(store),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
  // Without a store the count lives in memory alone and starts at zero with each throttle.
  if (store_ == nullptr) return;
  auto read = store_->read(kAppLockCredentialService, kUnlockFailuresAccount);
  if (read.failed()) {
    log::warn(kTarget, "App lock: the count of wrong passwords cannot be read: {}", read.text);
    return;
  }
  if (!read.found()) return;
  auto stored = parse_stored_failures(read.text);
  if (!stored) {
    log::warn(kTarget, "App lock: the stored count of wrong passwords is unreadable; ignored");
    return;
  }
  // The count is restored even when it is too small for a hold-back, so that the next wrong answer
  // continues it: after a stored 3, one more is the fourth and waits a second. The time is needed
  // only above kFreeFailures, where there may be a wait left to finish.
  failures_ = stored->count;
  if (stored->count > kFreeFailures) stored_failure_at_ = stored->last;
}

// Called by Turn while it holds the mutex, so two answers cannot write the entry at once. A count
// of zero removes the entry, which the next start reads as no failures. A failed write is logged
// and the count in memory still applies.
void UnlockThrottle::store_count() {
  if (store_ == nullptr) return;
  if (failures_ == 0) {
    store_->remove(kAppLockCredentialService, kUnlockFailuresAccount);
    return;
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          clock_().time_since_epoch())
                          .count();
  if (auto written = store_->write(kAppLockCredentialService, kUnlockFailuresAccount,
                                   fmt::format("{} {}", failures_.load(), millis));
      !written) {
    log::warn(kTarget, "App lock: the count of wrong passwords could not be stored: {}",
              written.error());
  }
}

// Three wrong answers cost nothing; the fourth waits 1 s, then 2, 4, 8 and 16 s. The ninth doubles
// to 32 s and is cut to 30 s, as is every later one. The loop stops once the cap is reached, so a
// huge count can neither overflow the delay nor keep it looping.
std::chrono::milliseconds UnlockThrottle::delay_after(int failures) {
  if (failures <= kFreeFailures) return std::chrono::milliseconds(0);
  std::chrono::milliseconds delay = kFirstDelay;
  for (int i = kFreeFailures + 1; i < failures && delay < kMaxDelay; ++i) delay *= 2;
  return std::min(delay, kMaxDelay);
}

std::optional<UnlockThrottle::Turn> UnlockThrottle::try_turn() {
  // Tries the mutex without blocking, so a second attempt gets an empty result at once.
  // stored_failure_at_ is read and cleared only while this lock is held.
  std::unique_lock lock(turn_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  if (stored_failure_at_) {
    // An earlier process may have ended inside this hold-back. Time since that answer counts
    // towards it only when the clock has moved forward.
    const auto since = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    clock_() - *stored_failure_at_),
                                std::chrono::milliseconds(0));
    // With five stored failures the hold-back is 2000 ms: an answer given 500 ms ago leaves 1500
    // ms, and a clock set back leaves all 2000. The turn is already held during this sleep, so
    // other attempts are turned away meanwhile.
    if (const auto left = delay_after(failures_) - since; left.count() > 0) sleep_(left);
    // Cleared so that later turns do not wait for it again; wrong answers given in this process
    // are waited out in refused().
    stored_failure_at_.reset();
  }
  // Moving the lock into the Turn keeps the mutex held until the Turn is destroyed.
  return Turn(*this, std::move(lock));
}

void UnlockThrottle::Turn::verified() {
  // Spares the credential store a removal on each ordinary unlock, when there is no count to
  // clear.
  const bool counted = throttle_->failures_ != 0;
  throttle_->failures_ = 0;
  if (counted) throttle_->store_count();
}

void UnlockThrottle::Turn::refused() {
  const int failures = ++throttle_->failures_;
  // Stored before the hold-back, so that ending the process inside it leaves it to be waited.
  throttle_->store_count();
  // Sleeps with the turn still held, so a parallel attempt cannot get round the wait.
  if (const auto delay = delay_after(failures); delay.count() > 0) throttle_->sleep_(delay);
}

std::expected<void, std::string> verify_user(UserVerifier& verifier, UnlockThrottle* throttle) {
  // Checked before a turn is taken, so an unavailable verifier neither opens a dialog nor waits
  // out a stored hold-back.
  auto available = verifier.availability();
  if (!available) {
    return std::unexpected(
        fmt::format("Password verification availability check failed: {}", available.error()));
  }
  if (*available != kAuthAvailable)
    return std::unexpected(std::string(availability_sentence(*available)));
  // Declared outside the block below so that the turn lasts until the function returns, covering
  // the dialog, the count and the hold-back.
  std::optional<UnlockThrottle::Turn> turn;
  if (throttle != nullptr) {
    turn = throttle->try_turn();
    if (!turn) return std::unexpected(std::string(availability_sentence(kAuthDeviceBusy)));
  }
  auto result = verifier.verify(std::string(kUnlockPrompt));
  if (!result) return std::unexpected(fmt::format("Password prompt failed: {}", result.error()));
  if (*result == kAuthVerified) {
    if (turn) turn->verified();
    return {};
  }
  // Only an answer that was checked and found wrong counts; a closed dialog or a busy or
  // unconfigured verifier is no guess.
  const bool wrong_answer = *result == kAuthWrongPassword || *result == kAuthFailed ||
                            *result == kAuthRetriesExhausted;
  // Blocks for the hold-back, so the caller gets the sentence only after the wait.
  if (turn && wrong_answer) turn->refused();
  return std::unexpected(std::string(result_sentence(*result)));
}

std::expected<void, std::string> verify_user(AppLockVerifier& verifier) {
  return verify_user(*verifier.verifier, verifier.throttle.get());
}

CredentialRead get_app_lock_stored(CredentialStore& store) {
  return store.read(kAppLockCredentialService, kAppLockAccount);
}

std::expected<void, std::string> put_app_lock_stored(CredentialStore& store,
                                                     std::string_view text) {
  return store.write(kAppLockCredentialService, kAppLockAccount, text);
}

// After onboarding, exactly "false" is the one content that reads as off; before it, a missing or
// unknown value is off too. A failed read is decided first, as its text then holds the error and
// not the switch.
bool app_lock_reads_on(CredentialStore& store, bool onboarded) {
  auto stored = get_app_lock_stored(store);
  if (stored.failed()) {
    log::warn(kTarget, "App lock: the stored switch cannot be read, treating it as on: {}",
              stored.text);
    return true;
  }
  if (onboarded && (!stored.found() || (stored.text != "true" && stored.text != "false"))) {
    log::warn(kTarget, "App lock: the stored switch is missing or unrecognised after onboarding, "
                       "treating it as on");
    return true;
  }
  return stored.found() && stored.text == "true";
}

bool app_lock_reads_on(AppHandle& app) {
  auto* store = app.state().get<CredentialStore>();
  if (store == nullptr) return true;
  auto* db = app.state().get<AppDb>();
  // Without a registered database onboarding counts as not complete, so only a stored "true" or a
  // failed read turns the lock on.
  return app_lock_reads_on(*store, db != nullptr && onboarding_complete(*db));
}

void app_lock_default_off(CredentialStore& store) {
  // A stored value, or a store that cannot say whether there is one, is left alone.
  if (!get_app_lock_stored(store).not_found()) return;
  if (auto stored = put_app_lock_stored(store, "false"); !stored) {
    log::warn(kTarget, "App lock: could not store default-off at onboarding completion: {}",
              stored.error());
  }
}

void pin_app_lock_for_old_installs(CredentialStore& store, AppDb& db) {
  // Makes the rule run once: after "true" is stored, or the user has chosen either value, later
  // starts return here.
  if (!get_app_lock_stored(store).not_found()) return;
  if (!onboarding_complete(db)) return;
  const auto first_launch = get_first_launch_date(store);
  // A first launch on the cutoff day itself is not pinned. Returning here stores nothing, and a
  // switch missing after onboarding still reads as on.
  if (first_launch >= kAppLockPinCutoff) return;
  log::warn(kTarget, "App lock: pinning ON for pre-TESS-456 install (first launch {})",
            format_iso_date(first_launch));
  (void)put_app_lock_stored(store, "true");
}

void spawn_screen_sleep_watcher(AppHandle& app, std::unique_ptr<ScreenLockProbe> probe,
                                std::chrono::milliseconds interval) {
  if (app.state().get<ScreenSleepWatcher>() != nullptr) return;
  auto watcher = std::make_shared<ScreenSleepWatcher>(app, std::move(probe), interval);
  // Started only if the registration was accepted, so a watcher that is turned away never polls.
  if (app.state().manage(watcher)) watcher->start();
}

void start_app_lock(AppHandle& app) {
  // Registered before the watcher, whose constructor looks it up.
  app.state().manage(std::make_shared<AppLockState>());
  app.state().manage(std::make_shared<AppLockVerifier>(
      AppLockVerifier{make_pam_verifier(app.window()),
                      std::make_unique<UnlockThrottle>(nullptr, app.state().get<CredentialStore>())}));
  spawn_screen_sleep_watcher(app, make_session_lock_probe());
  auto* credentials = app.state().get<CredentialStore>();
  if (credentials == nullptr) return;
  // Pins before the switch is read below, so that read already sees the pinned value.
  if (auto* db = app.state().get<AppDb>()) pin_app_lock_for_old_installs(*credentials, *db);
  if (app_lock_reads_on(app)) app.state().get<AppLockState>()->lock();
  // A database reset makes every record disappear: while the lock is on, only the person who
  // can unlock may do it.
  app.state().manage(std::make_shared<DbResetGuard>(DbResetGuard{[&app] {
    auto* store = app.state().get<CredentialStore>();
    auto* verifier = app.state().get<AppLockVerifier>();
    if (store == nullptr || !app_lock_reads_on(app)) return std::expected<void, std::string>();
    if (verifier == nullptr || !verifier->verifier) {
      return std::expected<void, std::string>(std::unexpected(std::string(kAppLockedRefusal)));
    }
    // As when the lock is switched off: without a way to verify there is nobody to ask.
    if (!verification_available(*verifier->verifier)) return std::expected<void, std::string>();
    // Uses the same throttle as unlocking, so wrong answers given here count towards the same
    // hold-back.
    return verify_user(*verifier);
  }}));
}

// Independent commands may overlap, so two unlock attempts can arrive together; the throttle's
// turn, not the lane, makes the second one answer that verification is busy.
std::vector<CommandSpec> app_lock_commands() {
  return {
      {"cmd_get_app_lock_enabled", Mode::Sync, cmd_get_app_lock_enabled, Lane::Shared,
          {}, "boolean"},
      // Turning the lock off may open the password dialog and run PAM, which must hold up
      // neither the window nor the serial lane: it is started in order on the lane and then
      // runs as a job of its own.
      {"cmd_set_app_lock_enabled", Mode::Sync, cmd_set_app_lock_enabled, Lane::Background,
          {{"enabled", "boolean"}}, "null"},
      // Verification touches nothing shared, so unlocking never waits behind a long query.
      {"cmd_check_auth_availability", Mode::Async, cmd_check_auth_availability, Lane::Independent,
          {}, "boolean"},
      {"cmd_authenticate", Mode::Async, cmd_authenticate, Lane::Independent, {}, "null"},
  };
}

}  // namespace tess
