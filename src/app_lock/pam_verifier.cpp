// The login password of the current user, checked through PAM.
#include <pwd.h>
#include <security/pam_appl.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "app_lock/app_lock.hpp"

namespace tess {
namespace {

constexpr std::string_view kSystemPamFolder = "/etc/pam.d";
// A packaged installation may bring a service of its own; otherwise the password is the one
// the user logs in with.
constexpr std::string_view kServices[] = {"tessarine", "login"};

// Handed to PAM by address and given back to converse. The cancelled flag carries out what a PAM
// code cannot: that the user closed the dialog.
struct Conversation {
  WindowOps* window;
  std::string prompt;
  bool cancelled = false;
};

// Uses explicit_bzero because an ordinary memset before the text is dropped may be optimised away.
// It must run before clear(), which sets the size to zero.
void wipe(std::string& secret) {
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// Frees the responses PAM has not taken over, wiping any answer in them.
void free_responses(pam_response* responses, int count) {
  for (int i = 0; i < count; ++i) {
    // The array comes zeroed from calloc, so entries not yet answered are null and a half-filled
    // array can be released with its full count.
    if (responses[i].resp != nullptr) {
      explicit_bzero(responses[i].resp, strlen(responses[i].resp));
      std::free(responses[i].resp);
    }
  }
  std::free(responses);
}

// Answers PAM's hidden prompts with the password from the app's dialog. A visible prompt (one
// that asks for something other than a secret) is not answered.
int converse(int count, const pam_message** messages, pam_response** out, void* data) {
  auto* conversation = static_cast<Conversation*>(data);
  // Keeps the count positive and within PAM's own limit before it sizes the allocation.
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  // PAM takes ownership of the array and its texts and releases them with free().
  auto* responses = static_cast<pam_response*>(
      std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (responses == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: {
        // Each hidden prompt opens the dialog anew with the app's own text; the wording in PAM's
        // message is not shown.
        auto password = conversation->window->prompt_password(conversation->prompt);
        if (!password) {
          conversation->cancelled = true;
          free_responses(responses, count);
          return PAM_CONV_ERR;
        }
        // Must be a malloc copy, as PAM releases it with free(). The original is wiped before the
        // null check, so it is gone on both paths.
        responses[i].resp = strdup(password->c_str());
        wipe(*password);
        if (responses[i].resp == nullptr) {
          free_responses(responses, count);
          return PAM_BUF_ERR;
        }
        break;
      }
      // Messages need no answer; their entry stays null and their text is not shown.
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        break;
      default:
        // Also wipes passwords already given to earlier prompts of the same call.
        free_responses(responses, count);
        return PAM_CONV_ERR;
    }
  }
  *out = responses;
  return PAM_SUCCESS;
}

// Looks up the effective user. sysconf may answer -1 when it knows no limit, hence the fallback of
// 16384 bytes. getpwuid_r returns 0 with a null result when there is no entry, so both are tested.
// The name points into the local buffer and is copied before that goes.
std::optional<std::string> current_user_name() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || entry.pw_name == nullptr || entry.pw_name[0] == '\0') {
    return std::nullopt;
  }
  return std::string(entry.pw_name);
}

// Owns the handle: pam_end runs once, on every way out of verify(), with the status of the last
// call as PAM expects. Copying is barred because a second owner would end the handle twice.
class PamSession {
 public:
  explicit PamSession(pam_handle_t* handle) : handle_(handle) {}
  PamSession(const PamSession&) = delete;
  PamSession& operator=(const PamSession&) = delete;
  ~PamSession() { pam_end(handle_, status_); }
  int authenticate() { return status_ = pam_authenticate(handle_, 0); }
  std::string error_text(int code) const { return pam_strerror(handle_, code); }

 private:
  pam_handle_t* handle_;
  int status_ = PAM_SUCCESS;
};

class PamVerifier final : public UserVerifier {
 public:
  PamVerifier(WindowOps& window, std::optional<std::filesystem::path> config_dir)
      : window_(window), config_dir_(std::move(config_dir)) {}

  std::expected<int, std::string> availability() override {
    auto service = configured_service();
    if (!service) return std::unexpected(service.error());
    if (!*service) return kAuthDeviceNotPresent;
    if (!current_user_name()) return kAuthNotConfiguredForUser;
    return kAuthAvailable;
  }

  // Looks up service and user again, since either may have changed since availability() was asked.
  std::expected<int, std::string> verify(const std::string& prompt) override {
    auto service = configured_service();
    if (!service) return std::unexpected(service.error());
    if (!*service) return kAuthResultDeviceNotPresent;
    auto user = current_user_name();
    if (!user) return kAuthResultNotConfiguredForUser;
    // Declared before the session so that it outlives it: PAM keeps the pointer to it until
    // pam_end.
    Conversation conversation{&window_, prompt};
    const pam_conv conv{converse, &conversation};
    pam_handle_t* handle = nullptr;
    // A named string, so the pointer passed to pam_start_confdir stays valid during the call.
    // Without a replacement folder that pointer is null and PAM uses its default.
    const std::string folder = config_dir_ ? config_dir_->string() : std::string();
    int started = pam_start_confdir((*service)->c_str(), user->c_str(), &conv,
                                    config_dir_ ? folder.c_str() : nullptr, &handle);
    if (started != PAM_SUCCESS || handle == nullptr) {
      return std::unexpected(std::string(pam_strerror(handle, started)));
    }
    PamSession session(handle);
    const int code = session.authenticate();
    // Tested before the code, because a module may turn the failed conversation into PAM_AUTH_ERR,
    // and a closed dialog would then count as a wrong password.
    if (conversation.cancelled) return kAuthCanceled;
    switch (code) {
      case PAM_SUCCESS:
        return kAuthVerified;
      case PAM_MAXTRIES:
        return kAuthRetriesExhausted;
      case PAM_AUTH_ERR:
        return kAuthWrongPassword;
      case PAM_USER_UNKNOWN:
        return kAuthResultNotConfiguredForUser;
      // Here no answer could be judged, so PAM's text is returned as an error, and verify_user
      // does not count it as a guess.
      case PAM_ABORT:
      case PAM_BUF_ERR:
      case PAM_SYSTEM_ERR:
      case PAM_SERVICE_ERR:
      case PAM_CONV_ERR:
        return std::unexpected(session.error_text(code));
      // Other refusals become kAuthFailed, which verify_user does count towards the hold-back.
      default:
        return kAuthFailed;
    }
  }

 private:
  // The PAM service to use, nothing when none is configured, or why the folder can't be read.
  std::expected<std::optional<std::string>, std::string> configured_service() const {
    const std::filesystem::path folder =
        config_dir_ ? *config_dir_ : std::filesystem::path(kSystemPamFolder);
    // Order decides: the app's own service wins when both files exist.
    for (std::string_view name : kServices) {
      std::error_code ec;
      bool present = std::filesystem::is_regular_file(folder / name, ec);
      // A missing file can set the error code too, and just means trying the next name. Anything
      // else, such as a folder that may not be read, is reported rather than taken for "not
      // configured".
      if (ec && ec != std::errc::no_such_file_or_directory) {
        return std::unexpected(ec.message());
      }
      if (present) return std::optional<std::string>(name);
    }
    return std::optional<std::string>();
  }

  WindowOps& window_;
  std::optional<std::filesystem::path> config_dir_;
};

}  // namespace

// The verifier keeps a reference to the window, which must therefore outlive it.
std::unique_ptr<UserVerifier> make_pam_verifier(WindowOps& window,
                                                std::optional<std::filesystem::path> config_dir) {
  return std::make_unique<PamVerifier>(window, std::move(config_dir));
}

}  // namespace tess
