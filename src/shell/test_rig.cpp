#include "shell/test_rig.hpp"

#include <QByteArray>
#include <QFile>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app_lock/app_lock.hpp"

namespace tess::shell {
namespace {

// The PAM configuration folder of the test rig, or none. Like the dialog answers it is honoured
// only together with the loopback DevTools port, so a normal run always checks the password
// against the system's own configuration.
std::optional<std::filesystem::path> test_pam_folder(bool remote_debugging) {
  const char* value = std::getenv("TESSARINE_TEST_PAM_DIR");
  if (!remote_debugging || value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

QString preset_dialog_answers(bool remote_debugging) {
  const char* value = std::getenv("TESSARINE_TEST_DIALOG_ANSWERS");
  if (!remote_debugging || value == nullptr || value[0] != '/') return {};
  return QString::fromLocal8Bit(value);
}

QString take_preset_answer(const QString& answers_file) {
  QFile file(answers_file);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray content = file.readAll();
  file.close();
  const qsizetype end = content.indexOf('\n');
  const QByteArray first = end < 0 ? content : content.left(end);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    file.write(end < 0 ? QByteArray() : content.mid(end + 1));
  }
  return QString::fromUtf8(first);
}

void install_test_rig_answers(AppHandle& app, ShellWindow& window, const QString& preset_answers,
                              bool remote_debugging) {
  if (!preset_answers.isEmpty()) {
    // A password prompt takes the next line of the answers file; no line left is a cancel.
    window.set_preset_password([preset_answers]() -> std::optional<std::string> {
      const QByteArray line = take_preset_answer(preset_answers).toUtf8();
      if (line.isEmpty()) return std::nullopt;
      return std::string(line.constData(), static_cast<std::size_t>(line.size()));
    });
  }
  if (auto pam = test_pam_folder(remote_debugging)) {
    // Registered before the set-up, whose own verifier then stays unused.
    app.state().manage(
        std::make_shared<AppLockVerifier>(AppLockVerifier{make_pam_verifier(window, *pam)}));
  }
}

}  // namespace tess::shell
