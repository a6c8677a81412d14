#include "shell/bridge.hpp"

#include <QApplication>
#include <QMetaObject>
#include <QPointer>

#include "app/assembly.hpp"
#include "util/json.hpp"

namespace tess::shell {

constexpr std::string_view kShellOperationPrefix = "shell_";

void Bridge::invoke(int callId, const QString& name, const QString& argsJson) {
  if (app_ == nullptr) return;
  QPointer<Bridge> self(this);
  AnswerFn answer = [self, callId](bool ok, Json value) {
    // Invalid UTF-8 in stored text must not lose the answer: such bytes become U+FFFD.
    QString payload = QString::fromStdString(dump_json(value));
    QMetaObject::invokeMethod(
        qApp,
        [self, callId, ok, payload] {
          if (self) Q_EMIT self->answered(callId, ok, payload);
        },
        Qt::QueuedConnection);
  };
  std::string command = name.toStdString();
  std::string text = argsJson.toStdString();
  // The shell's own operations (native dialogs, the window) need this thread; every command of
  // the back end is only relayed from here, so none of them can hold up the window.
  if (shell_ops_ && command.starts_with(kShellOperationPrefix)) {
    if (auto checked = check_argument_text(command, text); !checked) {
      answer(false, Json(std::move(checked.error())));
      return;
    }
    Payload payload = parse_arguments(text);
    if (auto passed = pass_lock_gate(*app_, command, payload); !passed) {
      // A shell operation of this name is refused here; a back-end command of the same prefix
      // meets the same gate in the dispatcher.
      answer(false, Json(std::move(passed.error())));
      return;
    }
    if (shell_ops_(command, payload, answer)) return;
  }
  app_dispatcher().submit(*app_, std::move(command), std::move(text), std::move(answer));
}

void Bridge::post_event(const std::string& name, const std::string& payload_json) {
  QPointer<Bridge> self(this);
  QString n = QString::fromStdString(name);
  QString p = QString::fromStdString(payload_json);
  QMetaObject::invokeMethod(
      qApp,
      [self, n, p] {
        if (self) Q_EMIT self->event(n, p);
      },
      Qt::QueuedConnection);
}

}  // namespace tess::shell
