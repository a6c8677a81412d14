// The PAM verifier against a PAM configuration folder of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app_lock/app_lock.hpp"
#include "support/test_app.hpp"

namespace tess {
namespace {

using testing::TempDir;

// Answers the password dialog with a fixed text, or cancels it.
class PasswordWindow final : public WindowOps {
 public:
  // Left unset, this acts as a cancelled dialog. pam_permit and pam_deny ask for no password, so
  // the tests built on them alone can leave it so.
  std::optional<std::string> answer;
  // Filled before the answer is given, so its size counts cancelled prompts too.
  std::vector<std::string> messages;
  std::optional<std::string> prompt_password(const std::string& message) override {
    messages.push_back(message);
    return answer;
  }
};

// Each file written here is one PAM service, and the file's name is the service name that PAM
// looks up.
class PamFolder {
 public:
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before PAM reads it. A second call with the same name replaces the earlier lines.
  void service(const std::string& name, const std::string& auth_lines) {
    std::ofstream(dir_.path() / name) << auth_lines;
  }
  // A check that reads the password PAM hands it on standard input, stacked the way the system's
  // common-auth stacks its password module before pam_deny.
  std::string password_check(const std::string& expected) {
    const auto script = dir_.path() / "check-password.sh";
    // tr drops a NUL byte that may end the password on standard input. The exit status of the last
    // test becomes the script's own, 0 on a match. The expected text sits in single quotes, so it
    // may hold spaces but no single quote. pam_exec runs the script as a program, hence the
    // execute bit set next.
    std::ofstream(script) << "#!/bin/sh\npw=$(tr -d '\\000')\n[ \"$pw\" = '" << expected << "' ]\n";
    ::chmod(script.c_str(), 0700);
    // A match ends the stack with success at once. Any other exit status is ignored here and falls
    // through to pam_deny, which fails the stack.
    return "auth [success=done default=ignore] pam_exec.so quiet expose_authtok " +
           script.string() + "\nauth requisite pam_deny.so\n";
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

TEST(PamVerifier, UnconfiguredServiceIsNotAvailableAndShowsNoDialog) {
  PamFolder pam;
  PasswordWindow window;
  auto verifier = make_pam_verifier(window, pam.path());
  EXPECT_EQ(verifier->availability(), kAuthDeviceNotPresent);
  auto outcome = verify_user(*verifier);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            "No password verification is configured for Tessarine on this computer.");
  EXPECT_TRUE(window.messages.empty());
}

TEST(PamVerifier, PermitAndDenyOfTheOwnServiceOrOfLogin) {
  struct Case {
    const char* service;
    const char* module;
    bool verified;
  };
  // Each case writes one service file, so the login rows pass only if login is used when the own
  // service is missing.
  const Case cases[] = {
      {"tessarine", "pam_permit.so", true},
      {"tessarine", "pam_deny.so", false},
      {"login", "pam_permit.so", true},
      {"login", "pam_deny.so", false},
  };
  for (const auto& c : cases) {
    // A new folder per case keeps an earlier service file from deciding a later case.
    PamFolder pam;
    pam.service(c.service, std::string("auth required ") + c.module + "\n");
    PasswordWindow window;
    auto verifier = make_pam_verifier(window, pam.path());
    // This holds for the pam_deny rows too: availability depends on a service being configured,
    // not on how it will answer.
    EXPECT_EQ(verifier->availability(), kAuthAvailable);
    auto outcome = verify_user(*verifier);
    EXPECT_EQ(outcome.has_value(), c.verified) << c.service << " " << c.module;
    if (!c.verified) {
      EXPECT_EQ(outcome.error(),
                "That password was not accepted. Enter the password you sign in to this computer "
                "with.");
    }
  }
}

TEST(PamVerifier, OwnServiceComesBeforeLogin) {
  PamFolder pam;
  pam.service("tessarine", "auth required pam_deny.so\n");
  pam.service("login", "auth required pam_permit.so\n");
  PasswordWindow window;
  // Login would permit, so a failure shows both that the own service was asked and that its denial
  // is final.
  EXPECT_FALSE(verify_user(*make_pam_verifier(window, pam.path())).has_value());
}

TEST(PamVerifier, ThePasswordFromTheDialogReachesPam) {
  PamFolder pam;
  pam.service("tessarine", pam.password_check("s3cret pass"));
  PasswordWindow window;
  auto verifier = make_pam_verifier(window, pam.path());

  window.answer = "s3cret pass";
  EXPECT_TRUE(verify_user(*verifier).has_value());
  ASSERT_EQ(window.messages.size(), 1u);
  EXPECT_EQ(window.messages[0], "Unlock Tessarine to access patient data.");

  window.answer = "wrong";
  EXPECT_EQ(verify_user(*verifier).error(),
            "That password was not accepted. Enter the password you sign in to this computer "
            "with.");

  window.answer = std::nullopt;  // the user closed the dialog
  EXPECT_EQ(verify_user(*verifier).error(), "Authentication was cancelled.");
  // One dialog for each of the three attempts: the wrong password did not bring up a second one.
  EXPECT_EQ(window.messages.size(), 3u);
}

}  // namespace
}  // namespace tess
