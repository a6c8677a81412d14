// The app lock: patient data behind the user's login password. The switch lives in the secret
// store; the password is checked through PAM in a dialog of the app; a watcher of the session's
// lock state tells the interface when the screen went to sleep. While the lock is on, the back
// end holds clinical commands back from start and from each sleep until the user is verified.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "credentials/credentials.hpp"
#include "db/db.hpp"
#include "lib/dispatcher.hpp"

namespace tess {

inline constexpr std::string_view kAppLockAccount = "enabled";
inline constexpr std::string_view kUnlockPrompt = "Unlock Tessarine to access patient data.";

// Installations first launched before this date, with onboarding done and no stored switch,
// get the lock switched on once.
inline constexpr std::chrono::year_month_day kAppLockPinCutoff{
    std::chrono::year{2026}, std::chrono::September, std::chrono::day{6}};

// Availability of the verification.
enum : int {
  kAuthAvailable = 0,
  kAuthDeviceNotPresent = 1,
  kAuthNotConfiguredForUser = 2,
  kAuthDisabledByPolicy = 3,
  kAuthDeviceBusy = 4,
};
// Outcome of one verification.
enum : int {
  kAuthVerified = 0,
  kAuthResultDeviceNotPresent = 1,
  kAuthResultNotConfiguredForUser = 2,
  kAuthResultDisabledByPolicy = 3,
  kAuthResultDeviceBusy = 4,
  kAuthRetriesExhausted = 5,
  kAuthCanceled = 6,
  kAuthFailed = 7,
  // The answer was checked and refused: a wrong password, which the user can put right.
  kAuthWrongPassword = 8,
};

// Checks that the person at the machine is the user. Codes as above; any other code can arrive
// and is handled.
class UserVerifier {
 public:
  virtual ~UserVerifier() = default;
  // The availability code, or the platform's text when the check itself failed.
  virtual std::expected<int, std::string> availability() = 0;
  // Asks the user with `prompt` and checks the answer: the result code, or the platform's text
  // when no check could be run.
  virtual std::expected<int, std::string> verify(const std::string& prompt) = 0;
};

// The login password checked through PAM, asked for with WindowOps::prompt_password. The PAM
// service is "tessarine" when the configuration folder has it, else "login"; available when one
// of them is configured. `config_dir` replaces the system's PAM configuration folder (tests).
std::unique_ptr<UserVerifier> make_pam_verifier(
    WindowOps& window, std::optional<std::filesystem::path> config_dir = std::nullopt);

// Password attempts one at a time, and slower after repeated wrong answers: an attempt made while
// another is still open is turned away at once (it would only queue up behind a dialog the user
// may be typing into), and each wrong answer after the first few is held back for a while before
// it is given, longer each time up to a cap, so guessing is slow. A right answer starts the count
// again; nothing ever refuses the right password for good.
//
// With a store, the count and the wall-clock time of the last wrong answer are kept in the app
// lock's own entries, so that ending the process never shortens the wait: the count goes on where
// it was, and the first attempt after a start first waits out what is left of the last wrong
// answer's hold-back. A clock that has gone back since that answer leaves the whole hold-back to
// wait, never less.
class UnlockThrottle {
 public:
  using Sleeper = std::function<void(std::chrono::milliseconds)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Wrong answers given at once; the next waits kFirstDelay, each after it twice as long.
  static constexpr int kFreeFailures = 3;
  static constexpr std::chrono::milliseconds kFirstDelay{1000};
  static constexpr std::chrono::milliseconds kMaxDelay{30000};

  // `sleep` waits the given time (tests pass one that only records it). With `store`, the count
  // and the time of the last wrong answer are read from it now and written to it with each
  // answer; `clock` gives the wall-clock time of an answer.
  explicit UnlockThrottle(Sleeper sleep = nullptr, CredentialStore* store = nullptr,
                          Clock clock = nullptr);

  // The hold-back after `failures` wrong answers in a row.
  static std::chrono::milliseconds delay_after(int failures);

  // One attempt's turn, from its start to its answer.
  class Turn {
   public:
    // A right answer: the count starts again.
    void verified();
    // A wrong answer: counted, and held back as long as the count asks before the turn ends.
    void refused();

   private:
    friend class UnlockThrottle;
    explicit Turn(UnlockThrottle& throttle, std::unique_lock<std::mutex> lock)
        : throttle_(&throttle), lock_(std::move(lock)) {}
    UnlockThrottle* throttle_;
    std::unique_lock<std::mutex> lock_;
  };

  // The turn, or nothing while another attempt holds it. The first turn after a start waits out
  // what is left of the stored hold-back before it is given.
  std::optional<Turn> try_turn();

  int failures() const { return failures_.load(); }

 private:
  void store_count();

  Sleeper sleep_;
  CredentialStore* store_;
  Clock clock_;
  std::mutex turn_;
  std::atomic<int> failures_{0};
  // The stored time of the last wrong answer, until the first turn has waited out its hold-back.
  std::optional<std::chrono::system_clock::time_point> stored_failure_at_;
};

// The app lock's entry that keeps the count of wrong answers and the time of the last one.
inline constexpr std::string_view kUnlockFailuresAccount = "unlock_failures";

// Shared state: the verifier of the app lock commands, and the throttle of its attempts.
struct AppLockVerifier {
  std::unique_ptr<UserVerifier> verifier;
  std::unique_ptr<UnlockThrottle> throttle = std::make_unique<UnlockThrottle>();
};

// Whether verification can be used now; every failure reads as false.
bool verification_available(UserVerifier& verifier);
// Null on success, else the one sentence for the user. No prompt appears when the
// verification is not available. With a throttle the attempt takes its turn there (answering
// that verification is busy while another attempt holds it), and a wrong answer (not a cancel,
// not a verifier that could not ask) counts towards the hold-back.
std::expected<void, std::string> verify_user(UserVerifier& verifier,
                                             UnlockThrottle* throttle = nullptr);
// verify_user with the registered verifier's own throttle.
std::expected<void, std::string> verify_user(AppLockVerifier& verifier);

// The stored switch under its own service.
CredentialRead get_app_lock_stored(CredentialStore& store);
std::expected<void, std::string> put_app_lock_stored(CredentialStore& store, std::string_view text);
// Whether the lock is on. Before onboarding is complete (`onboarded` false) it is on only for
// exactly "true". Once onboarding is complete a value is always stored (its completion stores
// "false"), so a switch that has gone missing or holds anything but "true" or "false" has been
// tampered with and reads as on. A store that cannot be read reads as on, never as off.
bool app_lock_reads_on(CredentialStore& store, bool onboarded);
// The same with the registered store and database (onboarding complete per its setting); on
// when no store is registered.
bool app_lock_reads_on(AppHandle& app);

// Stores "false" when nothing is stored (onboarding completion). Never fails.
void app_lock_default_off(CredentialStore& store);
// Stores "true" for an older installation (start-up). Never fails.
void pin_app_lock_for_old_installs(CredentialStore& store, AppDb& db);

// The session's lock state: true while the session is locked or its screen saver runs, false
// while it is awake, nothing when no source answers.
class ScreenLockProbe {
 public:
  virtual ~ScreenLockProbe() = default;
  virtual std::optional<bool> screen_asleep() = 0;
};

// Reads logind's LockedHint of this session on the system bus and the screen saver's GetActive
// on the session bus. An address replaces the bus's own (tests); without a session bus
// address in the environment the session bus is not used.
struct SessionBusAddresses {
  std::optional<std::string> system;
  std::optional<std::string> session;
};
std::unique_ptr<ScreenLockProbe> make_session_lock_probe(SessionBusAddresses addresses = {});

// Starts the one watcher of this application: it polls the probe every `interval` and, each
// time the screen goes from awake to asleep, locks the back end (while the lock is on) and
// emits `screen-did-sleep`. A second call does nothing. The watcher stops with the application.
void spawn_screen_sleep_watcher(AppHandle& app, std::unique_ptr<ScreenLockProbe> probe,
                                std::chrono::milliseconds interval = std::chrono::seconds(1));

// Start-up: registers the lock state and the PAM verifier, starts the watcher, applies the rule
// for older installations (when AppDb is registered), and locks the back end when the lock is
// on. Needs the registered CredentialStore.
void start_app_lock(AppHandle& app);

// cmd_get_app_lock_enabled, cmd_set_app_lock_enabled, cmd_check_auth_availability,
// cmd_authenticate.
std::vector<CommandSpec> app_lock_commands();

}  // namespace tess
