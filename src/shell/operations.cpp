/*
 * Carries out what the page asks of the GUI thread: file dialogs, message boxes, ending or
 * relaunching the process, and closing the window. Bridge::invoke calls run_shell_operation after
 * the argument check and the lock gate; the operation is picked by name, and small helpers turn
 * loosely shaped JSON into options with defaults. A path chosen in a file dialog is recorded in
 * DialogGrants before it is answered, so the grant exists by the time the page uses the path.
 * Operations that end the process or destroy the window answer first and act later from the event
 * queue.
 */
#include "shell/operations.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>

#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "lib/user_files.hpp"
#include "shell/test_rig.hpp"
#include "util/json.hpp"

namespace tess::shell {
namespace {

// Every path a dialog hands to the page becomes usable by one file command.
void grant_dialog_paths(AppHandle& app, DialogKind kind, const QStringList& paths) {
  DialogGrants* grants = app.state().get<DialogGrants>();
  // Without DialogGrants in the application's state nothing is recorded, yet the dialog still
  // answers with its path.
  if (grants == nullptr) return;
  for (const auto& path : paths) grants->record(kind, path.toStdString());
}

// Reads a text option of a shell operation's arguments; empty when absent.
QString text_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return {};
  return QString::fromStdString(args[key].get<std::string>());
}

// Reads a boolean option; false when absent or of another type (the page's input is not trusted
// to have the right shape, and a type error here would end the process).
bool bool_arg(const Json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

// "Name (*.a *.b);;Other (*.c)" from [{name, extensions}].
QString filter_arg(const Json& args) {
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return {};
  QStringList parts;
  // [{"name": "Text", "extensions": ["txt", "md"]}] gives "Text (*.txt *.md)"; entries that are
  // not objects and extensions that are not strings are skipped.
  for (const auto& f : args["filters"]) {
    if (!f.is_object()) continue;
    QStringList patterns;
    const Json extensions = f.contains("extensions") ? f["extensions"] : Json::array();
    for (const auto& e : extensions) {
      if (e.is_string()) patterns << QStringLiteral("*.") + QString::fromStdString(e.get<std::string>());
    }
    parts << QStringLiteral("%1 (%2)").arg(text_arg(f, "name"), patterns.join(' '));
  }
  return parts.join(QStringLiteral(";;"));
}

// The labels of a message box's buttons, in order, from the interface's button choice.
std::vector<std::pair<QString, QMessageBox::ButtonRole>> message_buttons(const Json& args) {
  using R = QMessageBox::ButtonRole;
  // A missing choice is treated as the string "Ok", which takes the same last return below as an
  // unknown name.
  Json b = args.is_object() && args.contains("buttons") ? args["buttons"] : Json("Ok");
  if (b.is_string()) {
    std::string k = b.get<std::string>();
    if (k == "OkCancel") return {{"Ok", R::AcceptRole}, {"Cancel", R::RejectRole}};
    if (k == "YesNo") return {{"Yes", R::YesRole}, {"No", R::NoRole}};
    if (k == "YesNoCancel") return {{"Yes", R::YesRole}, {"No", R::NoRole}, {"Cancel", R::RejectRole}};
    return {{"Ok", R::AcceptRole}};
  }
  std::vector<std::pair<QString, QMessageBox::ButtonRole>> out;
  auto label = [&](const char* key, R role) {
    if (b.is_object() && b.contains(key) && b[key].is_string()) {
      out.emplace_back(QString::fromStdString(b[key].get<std::string>()), role);
    }
  };
  // The order of these calls, not that of the JSON, sets the order of the list: {"cancel": "Keep",
  // "ok": "Delete"} gives Delete, then Keep, so closing the box answers "Keep".
  label("yes", R::YesRole);
  label("no", R::NoRole);
  label("ok", R::AcceptRole);
  label("cancel", R::RejectRole);
  // message_dialog takes the last entry without a check, so the list must not be empty.
  if (out.empty()) out.emplace_back("Ok", R::AcceptRole);
  return out;
}

// The test rig's answer for the next dialog, or none when a real dialog opens.
using PresetAnswer = std::function<std::optional<QString>()>;

// The shape of the answer follows `multiple`: a list, even for one file, or else a single string;
// null in both cases when nothing was chosen. An empty preset answer counts as a cancelled dialog.
void open_file_dialog(MainWindow& window, AppHandle& app, const Json& args,
                      const PresetAnswer& preset, const AnswerFn& answer) {
  bool multiple = bool_arg(args, "multiple");
  if (multiple) {
    QStringList files;
    if (auto given = preset()) {
      if (!given->isEmpty()) files << *given;
    } else {
      files = QFileDialog::getOpenFileNames(&window, QString(), QString(), filter_arg(args));
    }
    grant_dialog_paths(app, DialogKind::Open, files);
    if (files.isEmpty()) {
      answer(true, Json(nullptr));
    } else {
      Json list = Json::array();
      for (const auto& f : files) list.push_back(f.toStdString());
      answer(true, list);
    }
  } else {
    auto given = preset();
    QString file =
        given ? *given
              : QFileDialog::getOpenFileName(&window, QString(), QString(), filter_arg(args));
    if (!file.isEmpty()) grant_dialog_paths(app, DialogKind::Open, {file});
    answer(true, file.isEmpty() ? Json(nullptr) : Json(file.toStdString()));
  }
}

void save_file_dialog(MainWindow& window, AppHandle& app, const Json& args,
                      const PresetAnswer& preset, const AnswerFn& answer) {
  auto given = preset();
  QString file =
      given ? *given
            : QFileDialog::getSaveFileName(&window, text_arg(args, "title"),
                                           text_arg(args, "defaultPath"), filter_arg(args));
  if (!file.isEmpty()) grant_dialog_paths(app, DialogKind::Save, {file});
  answer(true, file.isEmpty() ? Json(nullptr) : Json(file.toStdString()));
}

void message_dialog(MainWindow& window, const Json& args, const AnswerFn& answer) {
  QMessageBox box(&window);
  box.setIcon(text_arg(args, "kind") == "warning" ? QMessageBox::Warning : QMessageBox::Information);
  QString title = text_arg(args, "title");
  box.setWindowTitle(title.isEmpty() ? QStringLiteral("Tessarine") : title);
  box.setTextFormat(Qt::PlainText);  // texts from stored data are never read as markup
  box.setText(text_arg(args, "message"));
  std::vector<std::pair<QAbstractButton*, QString>> buttons;
  for (const auto& [label, role] : message_buttons(args)) {
    buttons.emplace_back(box.addButton(label, role), label);
  }
  // Runs a nested event loop until the box closes, so the window still handles events meanwhile
  // and the answer goes out only afterwards.
  box.exec();
  QString pressed = buttons.back().second;  // closing the box counts as the last choice
  // The page gets the label, not the role: with "YesNo", `pressed` starts as "No" and a click on
  // Yes replaces it.
  for (const auto& [button, label] : buttons) {
    if (box.clickedButton() == button) pressed = label;
  }
  answer(true, Json(pressed.toStdString()));
}

void intercept_window_close(MainWindow& window, AppHandle& app, const Json& args,
                            const AnswerFn& answer) {
  // A missing or non-boolean `enabled` reads as false and so ends the interception.
  bool enabled = bool_arg(args, "enabled");
  if (enabled) {
    window.intercept_close([&app] { (void)app.emit("window-close-requested", Json(nullptr)); });
  } else {
    window.stop_intercepting();
  }
  answer(true, Json(nullptr));
}

}  // namespace

// Each branch that returns true has answered exactly once; on false the answer must stay unused,
// because Bridge::invoke then hands it to the dispatcher.
bool run_shell_operation(MainWindow& window, AppHandle& app, const QString& preset_answers,
                         const std::string& name, const Payload& payload, const AnswerFn& answer) {
  if (name.rfind("shell_", 0) != 0) return false;
  // A payload that is not JSON becomes an empty object, so the options fall back to their
  // defaults.
  const Json args = std::holds_alternative<Json>(payload) ? std::get<Json>(payload) : Json::object();
  // Called by a file dialog when it needs a path, so other operations use up no preset answer;
  // nullopt means a real dialog opens.
  auto preset = [&preset_answers]() -> std::optional<QString> {
    if (preset_answers.isEmpty()) return std::nullopt;
    return take_preset_answer(preset_answers);
  };
  if (name == "shell_open_file_dialog") {
    open_file_dialog(window, app, args, preset, answer);
  } else if (name == "shell_save_file_dialog") {
    save_file_dialog(window, app, args, preset, answer);
  } else if (name == "shell_message_dialog") {
    message_dialog(window, args, answer);
  } else if (name == "shell_exit") {
    int code = args.is_object() && args.contains("code") && args["code"].is_number_integer()
                   ? args["code"].get<int>()
                   : 0;
    answer(true, Json(nullptr));
    // The bridge's answer is itself queued on qApp, so this call, queued after it, runs once
    // answered() has been emitted. With {"code": 3}, exec() returns 3 and run() passes it on after
    // shut_down.
    QMetaObject::invokeMethod(qApp, [code] { QApplication::exit(code); }, Qt::QueuedConnection);
  } else if (name == "shell_restart") {
    // Answered first, as the page waits for it; the relaunch follows once the answer is out.
    answer(true, Json(nullptr));
    QMetaObject::invokeMethod(
        qApp, [&app] { (void)app.window().relaunch_app(); }, Qt::QueuedConnection);
  } else if (name == "shell_window_intercept_close") {
    intercept_window_close(window, app, args, answer);
  } else if (name == "shell_window_destroy") {
    answer(true, Json(nullptr));
    QMetaObject::invokeMethod(&window, [&window] { window.destroy_window(); }, Qt::QueuedConnection);
  } else {
    return false;
  }
  return true;
}

}  // namespace tess::shell
