#include "shell/shell.hpp"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaObject>
#include <QMimeDatabase>
#include <QPageLayout>
#include <QPageSize>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/assembly.hpp"
#include "app_lock/app_lock.hpp"
#include "lib/app.hpp"
#include "lib/app_context.hpp"
#include "lib/dispatcher.hpp"
#include "lib/menu.hpp"
#include "lib/panic.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "notes/note_queue.hpp"
#include "lib/debugging_env.hpp"
#include "lib/instance.hpp"
#include "lib/user_files.hpp"
#include "shell/bridge.hpp"
#include "shell/window.hpp"
#include "updater/updater.hpp"
#include "util/json.hpp"

namespace tess::shell {

constexpr const char* kScheme = "tessarine";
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

namespace {

// Serves the interface embedded in the executable, with the content policy on every page.
class InterfaceSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  explicit InterfaceSchemeHandler(QString policy, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), policy_(std::move(policy)) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    QString path = QDir::cleanPath(job->requestUrl().path());
    if (path.isEmpty() || path == "/") path = "/index.html";
    if (path.contains("..")) {
      job->fail(QWebEngineUrlRequestJob::UrlInvalid);
      return;
    }
    QString resource = path == "/qwebchannel.js" ? QStringLiteral(":/qtwebchannel/qwebchannel.js")
                                                 : QStringLiteral(":/interface") + path;
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    QByteArray body = file.readAll();
    QByteArray mime = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension).name().toUtf8();
    if (path.endsWith(".js") || path.endsWith(".mjs")) mime = "text/javascript";
    if (path.endsWith(".html")) {
      // Qt 6.4 offers no response headers for custom schemes; the policy goes in as a meta tag,
      // first thing in <head>, so it governs every script and style of the page.
      QByteArray meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                        policy_.toUtf8() + "\">";
      int head = body.indexOf("<head>");
      if (head >= 0) {
        body.insert(head + 6, meta);
      } else {
        body.prepend(meta);
      }
      mime = "text/html";
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(body);
    buffer->open(QIODevice::ReadOnly);
    job->reply(mime, buffer);
  }

 private:
  QString policy_;
};

class ShellEvents : public EventSink {
 public:
  explicit ShellEvents(Bridge* bridge) : bridge_(bridge) {}
  void deliver(const std::string& name, const std::string& payload_json) override {
    bridge_->post_event(name, payload_json);
  }

 private:
  Bridge* bridge_;
};

QString take_preset_answer(const QString& answers_file);

class ShellWindow : public WindowOps {
 public:
  ShellWindow(MainWindow* window, QWebEngineView* view, const AppContext& context)
      : window_(window), view_(view), context_(context) {}
  void attach(AppHandle* app) { app_ = app; }

  bool has_main_window() override { return window_ != nullptr; }

  // Focus is only taken when the window is visible and not minimized; a minimized or hidden
  // window is left as it is.
  void focus_main() override {
    on_gui([w = window_] {
      if (!w || !w->isVisible() || (w->windowState() & Qt::WindowMinimized)) return;
      w->raise();
      w->activateWindow();
    });
  }

  void maximize_main() override {
    on_gui([w = window_] {
      if (w) w->showMaximized();
    });
  }

  // The core has checked the scheme; the desktop service hands the address to the default
  // handler as one argument, with no shell in between.
  // The answer says whether a browser could be started, so the page can tell the user when
  // none opens; the command runs off the window's thread and waits for it.
  std::expected<void, std::string> open_url(const std::string& url) override {
    QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    if (!u.isValid()) return std::unexpected("The address is not valid");
    bool opened = false;
    auto open = [&u, &opened] { opened = QDesktopServices::openUrl(u); };
    if (QThread::currentThread() == qApp->thread()) {
      open();
    } else {
      QMetaObject::invokeMethod(qApp, open, Qt::BlockingQueuedConnection);
    }
    if (!opened) return std::unexpected("No web browser could be opened on this computer");
    return {};
  }

  std::expected<void, std::string> install_menu(const std::vector<Submenu>& menu) override {
    if (!window_) return std::unexpected("no main window for the menu");
    auto* bar = new QMenuBar(window_);
    for (const auto& sub : menu) {
      QMenu* m = bar->addMenu(QString::fromStdString(sub.label));
      for (const auto& item : sub.items) add_item(m, item);
    }
    window_->setMenuBar(bar);  // the earlier bar, if any, is deleted by the window
    return {};
  }

  std::expected<void, std::string> reveal_folder(const std::filesystem::path& folder) override {
    QUrl u = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
    on_gui([u] { QDesktopServices::openUrl(u); });
    return {};
  }

  // The test rig's scripted answers replace the dialog (see preset_dialog_answers).
  void set_preset_password(std::function<std::optional<std::string>()> preset) {
    preset_password_ = std::move(preset);
  }

  // A modal dialog on the GUI thread; a worker thread waits for it to close.
  std::optional<std::string> prompt_password(const std::string& message) override {
    if (preset_password_) return preset_password_();
    std::optional<std::string> answer;
    auto ask = [this, &message, &answer] {
      QInputDialog dialog(window_);
      dialog.setWindowTitle(QStringLiteral("Tessarine"));
      dialog.setLabelText(QString::fromStdString(message) +
                          QStringLiteral("\n\nEnter the password you use to log in to this computer."));
      dialog.setInputMode(QInputDialog::TextInput);
      dialog.setTextEchoMode(QLineEdit::Password);
      if (dialog.exec() == QDialog::Accepted) {
        QByteArray utf8 = dialog.textValue().toUtf8();
        answer = std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
        utf8.fill('\0');
      }
      dialog.setTextValue(QString());
    };
    if (QThread::currentThread() == qApp->thread()) {
      ask();
    } else {
      QMetaObject::invokeMethod(qApp, ask, Qt::BlockingQueuedConnection);
    }
    return answer;
  }

  // The page is printed on the window's thread; the bytes go to `done` from there, and the
  // command that asked waits on its own worker.
  std::expected<void, std::string> print_page_to_pdf(
      std::function<void(std::expected<std::string, std::string>)> done) override {
    if (!view_ || !view_->page()) return std::unexpected("Web view handle: the window is closed");
    on_gui([v = view_, done = std::move(done)]() mutable {
      if (!v || !v->page()) {
        done(std::unexpected(std::string("Web view handle: the window is closed")));
        return;
      }
      // US Letter, portrait; 0.75 in at the top and sides and 0.6 in at the bottom, given here
      // because the page's own @page rule is not read by every engine version.
      const QPageLayout layout(QPageSize(QPageSize::Letter), QPageLayout::Portrait,
                               QMarginsF(0.75, 0.75, 0.75, 0.6), QPageLayout::Inch);
      v->page()->printToPdf(
          [done](const QByteArray& pdf) {
            done(std::string(pdf.constData(), static_cast<std::size_t>(pdf.size())));
          },
          layout);
    });
    return {};
  }

  // The platform's print dialog for the page; the page hears "afterprint" when it is done.
  std::expected<void, std::string> open_print_dialog() override {
    if (!view_ || !window_) return std::unexpected("no window is open to print");
    on_gui([v = view_, w = window_] {
      if (!v || !w) return;
      auto* printer = new QPrinter(QPrinter::HighResolution);
      printer->setPageLayout(QPageLayout(QPageSize(QPageSize::Letter), QPageLayout::Portrait,
                                         QMarginsF(0.75, 0.75, 0.75, 0.6), QPageLayout::Inch));
      auto after_print = [v, printer] {
        delete printer;
        if (v && v->page()) {
          v->page()->runJavaScript(QStringLiteral("window.dispatchEvent(new Event('afterprint'))"));
        }
      };
      QPrintDialog dialog(printer, w);
      if (dialog.exec() != QDialog::Accepted) {
        after_print();
        return;
      }
      auto connection = std::make_shared<QMetaObject::Connection>();
      *connection = QObject::connect(v, &QWebEngineView::printFinished, v,
                                     [connection, after_print](bool) {
                                       QObject::disconnect(*connection);
                                       after_print();
                                     });
      v->print(printer);
    });
    return {};
  }

  // Called before the new copy starts, so that it does not hand over to this dying instance.
  void set_release_instance(std::function<void()> release) { release_instance_ = std::move(release); }

  // The one relaunch, for the capture-permission flow and after an update alike: it starts the
  // installed executable (after an update the running file is the replaced one) with this
  // run's arguments, having let go of the single instance first.
  std::expected<void, std::string> relaunch_app() override {
    std::expected<void, std::string> result;
    auto relaunch = [this, &result] {
      QStringList args = QCoreApplication::arguments();
      if (!args.isEmpty()) args.removeFirst();
      QString program = QCoreApplication::applicationFilePath();
      if (auto* updates = app_ ? app_->state().get<updater::UpdaterState>() : nullptr) {
        program = QString::fromStdString(updates->relaunch_executable().string());
      }
      if (release_instance_) release_instance_();
      if (!QProcess::startDetached(program, args)) {
        result = std::unexpected(std::string("Could not start a new copy of Tessarine."));
        return;
      }
      // Leave the event loop outright: a quit would first ask the window to close, which the
      // interface may be holding (an update's prompt, a recording's question), and the old copy
      // would stay beside the new one.
      QCoreApplication::exit(0);
    };
    if (QThread::currentThread() == qApp->thread()) {
      relaunch();
    } else {
      QMetaObject::invokeMethod(qApp, relaunch, Qt::BlockingQueuedConnection);
    }
    return result;
  }

 private:
  std::function<void()> release_instance_;
  template <typename F>
  static void on_gui(F f) {
    QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection);
  }
  void add_item(QMenu* menu, const MenuItem& item) {
    using K = MenuItemKind;
    auto page_action = [this, menu](QWebEnginePage::WebAction action, QKeySequence::StandardKey key) {
      QAction* a = menu->addAction(view_->pageAction(action)->text());
      a->setShortcut(key);
      QObject::connect(a, &QAction::triggered, [v = QPointer<QWebEngineView>(view_), action] {
        if (v) v->triggerPageAction(action);
      });
    };
    switch (item.kind) {
      case K::Separator: menu->addSeparator(); break;
      case K::About: {
        QAction* a = menu->addAction(QString::fromStdString(item.label));
        QObject::connect(a, &QAction::triggered, [this] { show_about(); });
        break;
      }
      case K::Quit: {
        QAction* a = menu->addAction(QObject::tr("&Quit"));
        QObject::connect(a, &QAction::triggered, qApp, &QApplication::quit);
        break;
      }
      case K::Custom: {
        QAction* a = menu->addAction(QString::fromStdString(item.label));
        QObject::connect(a, &QAction::triggered, [this, id = item.id] {
          if (app_) on_menu_event(*app_, id);
        });
        break;
      }
      case K::Undo: page_action(QWebEnginePage::Undo, QKeySequence::Undo); break;
      case K::Redo: page_action(QWebEnginePage::Redo, QKeySequence::Redo); break;
      case K::Cut: page_action(QWebEnginePage::Cut, QKeySequence::Cut); break;
      case K::Copy: page_action(QWebEnginePage::Copy, QKeySequence::Copy); break;
      case K::Paste: page_action(QWebEnginePage::Paste, QKeySequence::Paste); break;
      case K::SelectAll: page_action(QWebEnginePage::SelectAll, QKeySequence::SelectAll); break;
    }
  }

  void show_about() {
    QString site = QString::fromUtf8(kWebsiteAddress.data(), kWebsiteAddress.size());
    QString text = QStringLiteral("<b>%1</b><br>Version %2<br><a href=\"%3\">%4</a>")
                       .arg(QString::fromStdString(context_.product_name),
                            QString::fromStdString(context_.version), site, QUrl(site).host());
    QMessageBox::about(window_, QStringLiteral("About Tessarine"), text);
  }

  QPointer<MainWindow> window_;
  QPointer<QWebEngineView> view_;
  AppContext context_;
  AppHandle* app_ = nullptr;
  std::function<std::optional<std::string>()> preset_password_;
};

// One instance per user and data folder: a second launch on the same data hands over. The
// socket lies in a folder only this user can enter; an empty path (no private folder) means
// every launch runs on its own.
QString instance_socket(const Folders& folders) {
  QByteArray data = folders.app_data ? QByteArray::fromStdString(folders.app_data->string()) : QByteArray();
  const QByteArray digest = QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().left(16);
  auto path = instance_socket_path(folders, digest.toStdString());
  if (!path) {
    std::fprintf(stderr, "tessarine: no single-instance socket: %s\n", path.error().c_str());
    return {};
  }
  return QString::fromStdString(path->string());
}

// A second launch hands its arguments and folder to the running instance and ends; only to an
// instance that runs as the same user.
bool hand_over_to_running_instance(const QString& path, int argc, char** argv) {
  if (path.isEmpty()) return false;
  UniqueFd connected = connect_to_running_instance(path.toStdString());
  if (!connected) return false;
  QLocalSocket socket;
  if (!socket.setSocketDescriptor(connected.release())) return false;
  QJsonArray args;
  for (int i = 0; i < argc; ++i) args.append(QString::fromLocal8Bit(argv[i]));
  QJsonObject message{{"args", args}, {"cwd", QDir::currentPath()}};
  socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact));
  socket.waitForBytesWritten(1000);
  socket.disconnectFromServer();
  return true;
}

// The file of pre-set dialog answers of the test rig, or empty. It is honoured only together with
// the loopback DevTools port, which already hands the whole page to the test driver, so it
// grants nothing that a normal run could be made to give.
QString preset_dialog_answers(bool remote_debugging) {
  const char* value = std::getenv("TESSARINE_TEST_DIALOG_ANSWERS");
  if (!remote_debugging || value == nullptr || value[0] != '/') return {};
  return QString::fromLocal8Bit(value);
}

// Takes the first line of the answers file: the path the dialog returns, empty for a cancelled
// dialog (also when the file is missing or has no line left).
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

// The PAM configuration folder of the test rig, or none. Like the dialog answers it is honoured
// only together with the loopback DevTools port, so a normal run always checks the password
// against the system's own configuration.
std::optional<std::filesystem::path> test_pam_folder(bool remote_debugging) {
  const char* value = std::getenv("TESSARINE_TEST_PAM_DIR");
  if (!remote_debugging || value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// Every path a dialog hands to the page becomes usable by one file command.
void grant_dialog_paths(AppHandle& app, DialogKind kind, const QStringList& paths) {
  DialogGrants* grants = app.state().get<DialogGrants>();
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
  label("yes", R::YesRole);
  label("no", R::NoRole);
  label("ok", R::AcceptRole);
  label("cancel", R::RejectRole);
  if (out.empty()) out.emplace_back("Ok", R::AcceptRole);
  return out;
}


}  // namespace

// The shell's own operations (native dialogs, the process, the window); false for any other
// name, which then goes to the back end's dispatcher.
bool run_shell_operation(MainWindow& window, AppHandle& app, const QString& preset_answers,
                         const std::string& name, const Payload& payload, const AnswerFn& answer) {
  if (name.rfind("shell_", 0) != 0) return false;
  const Json args = std::holds_alternative<Json>(payload) ? std::get<Json>(payload) : Json::object();
  auto preset = [&preset_answers]() -> std::optional<QString> {
    if (preset_answers.isEmpty()) return std::nullopt;
    return take_preset_answer(preset_answers);
  };
  if (name == "shell_open_file_dialog") {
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
  } else if (name == "shell_save_file_dialog") {
    auto given = preset();
    QString file =
        given ? *given
              : QFileDialog::getSaveFileName(&window, text_arg(args, "title"),
                                             text_arg(args, "defaultPath"), filter_arg(args));
    if (!file.isEmpty()) grant_dialog_paths(app, DialogKind::Save, {file});
    answer(true, file.isEmpty() ? Json(nullptr) : Json(file.toStdString()));
  } else if (name == "shell_message_dialog") {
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
    box.exec();
    QString pressed = buttons.back().second;  // closing the box counts as the last choice
    for (const auto& [button, label] : buttons) {
      if (box.clickedButton() == button) pressed = label;
    }
    answer(true, Json(pressed.toStdString()));
  } else if (name == "shell_exit") {
    int code = args.is_object() && args.contains("code") && args["code"].is_number_integer()
                   ? args["code"].get<int>()
                   : 0;
    answer(true, Json(nullptr));
    QMetaObject::invokeMethod(qApp, [code] { QApplication::exit(code); }, Qt::QueuedConnection);
  } else if (name == "shell_restart") {
    // Answered first, as the page waits for it; the relaunch follows once the answer is out.
    answer(true, Json(nullptr));
    QMetaObject::invokeMethod(
        qApp, [&app] { (void)app.window().relaunch_app(); }, Qt::QueuedConnection);
  } else if (name == "shell_window_intercept_close") {
    bool enabled = bool_arg(args, "enabled");
    if (enabled) {
      window.intercept_close([&app] { (void)app.emit("window-close-requested", Json(nullptr)); });
    } else {
      window.stop_intercepting();
    }
    answer(true, Json(nullptr));
  } else if (name == "shell_window_destroy") {
    answer(true, Json(nullptr));
    QMetaObject::invokeMethod(&window, [&window] { window.destroy_window(); }, Qt::QueuedConnection);
  } else {
    return false;
  }
  return true;
}

int run(int argc, char** argv) {
  install_panic_hook();
  if (!keep_memory_out_of_dumps()) {
    std::fprintf(stderr, "tessarine: core dumps could not be turned off\n");
  }

  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr &&
      std::getenv("QT_QPA_PLATFORM") == nullptr) {
    std::fprintf(stderr,
                 "tessarine: no display found. Run it from a desktop session, or on a machine "
                 "without a screen start it under a virtual display: xvfb-run -a %s\n",
                 argv[0]);
    return 1;
  }

  auto context = build_on_large_stack(build_app_context);
  if (!context) {
    if (context.error().kind == ContextError::Kind::NoThread) fatal(context.error().text);
    std::fprintf(stderr, "tessarine: %s\n", context.error().text.c_str());
    return 101;
  }

  // The web engine also takes its DevTools switches from the program's own arguments.
  argc = drop_remote_debugging_arguments(argc, argv);
  const bool remote_debugging = configure_remote_debugging();
  const QString preset_answers = preset_dialog_answers(remote_debugging);
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                  QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);

  QApplication qapp(argc, argv);
  QApplication::setApplicationName(QString::fromStdString(context->product_name));
  QApplication::setApplicationVersion(QString::fromStdString(context->version));

  const Folders folders = resolve_folders();
  const QString key = instance_socket(folders);
  if (hand_over_to_running_instance(key, argc, argv)) return 0;

  MainWindow window;
  window.setWindowTitle(QString::fromStdString(context->window.title));
  window.resize(context->window.width, context->window.height);
  window.setMinimumSize(context->window.min_width, context->window.min_height);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    window.move(screen->availableGeometry().center() - window.rect().center());
  }

  auto* view = new QWebEngineView(&window);
  auto* bridge = new Bridge(&window);
  auto events = std::make_shared<ShellEvents>(bridge);
  auto window_ops = std::make_shared<ShellWindow>(&window, view, *context);
  AppHandle app(folders, events, window_ops);
  bridge->attach(&app);
  window_ops->attach(&app);
  bridge->set_shell_ops([&window, &app, preset_answers](const std::string& name,
                                                        const Payload& payload,
                                                        const AnswerFn& answer) {
    return run_shell_operation(window, app, preset_answers, name, payload, answer);
  });

  QLocalServer instance_server;
  if (!key.isEmpty()) {
    // What lies at the path in our private folder is a socket an earlier run of ours left.
    QLocalServer::removeServer(key);
    instance_server.setSocketOptions(QLocalServer::UserAccessOption);
    instance_server.listen(key);
  }
  QObject::connect(&instance_server, &QLocalServer::newConnection, [&] {
    while (QLocalSocket* peer = instance_server.nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      if (!peer_is_same_user(static_cast<int>(peer->socketDescriptor()))) {
        peer->abort();
        continue;
      }
      // The arguments of the second launch are not acted on; it only brings this window up.
      window_ops->focus_main();
    }
  });
  window_ops->set_release_instance([&instance_server, key] {
    instance_server.close();
    if (!key.isEmpty()) QLocalServer::removeServer(key);
  });

  auto* profile = new QWebEngineProfile(&window);  // off the record: no disk cache of pages
  profile->installUrlSchemeHandler(
      kScheme, new InterfaceSchemeHandler(QString::fromStdString(context->content_security_policy), profile));
  auto* page = new InterfacePage(profile, &window);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("tessarine"), bridge);
  page->setWebChannel(channel);
  view->setPage(page);
  view->setAcceptDrops(false);  // a file dropped on the window does nothing
  window.setCentralWidget(view);

  if (!preset_answers.isEmpty()) {
    // A password prompt takes the next line of the answers file; no line left is a cancel.
    window_ops->set_preset_password([preset_answers]() -> std::optional<std::string> {
      const QByteArray line = take_preset_answer(preset_answers).toUtf8();
      if (line.isEmpty()) return std::nullopt;
      return std::string(line.constData(), static_cast<std::size_t>(line.size()));
    });
  }
  if (auto pam = test_pam_folder(remote_debugging)) {
    // Registered before the set-up, whose own verifier then stays unused.
    app.state().manage(
        std::make_shared<AppLockVerifier>(AppLockVerifier{make_pam_verifier(*window_ops, *pam)}));
  }

  window.show();
  if (auto ready = setup(app); !ready) fatal(ready.error());
  view->setUrl(QUrl(QStringLiteral("tessarine://app/") + QString::fromStdString(context->window.content)));

  int code = QApplication::exec();
  // The model server is a child of ours: it goes with the window, before the jobs that use it.
  stop_llama_server(app);
  // Every job is asked to stop and waited for (a bounded wait, then the overrunning ones are
  // named in the log and waited for too); the database closes only after, with the handle.
  (void)app.shutdown();
  return code;
}

}  // namespace tess::shell
