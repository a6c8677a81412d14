#include "shell/shell.hpp"

#include <QApplication>
#include <QBuffer>
#include <QDataStream>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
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
#include <QAction>
#include <QMetaObject>
#include <QMimeDatabase>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#include "lib/app.hpp"
#include "lib/app_context.hpp"
#include "lib/dispatcher.hpp"
#include "lib/menu.hpp"
#include "lib/panic.hpp"
#include "lib/setup.hpp"
#include "shell/bridge.hpp"

namespace tess::shell {

constexpr const char* kScheme = "tessarine";

void Bridge::invoke(int callId, const QString& name, const QString& argsJson) {
  if (app_ == nullptr) return;
  QPointer<Bridge> self(this);
  AnswerFn answer = [self, callId](bool ok, Json value) {
    QString payload = QString::fromStdString(value.dump());
    QMetaObject::invokeMethod(
        qApp,
        [self, callId, ok, payload] {
          if (self) Q_EMIT self->answered(callId, ok, payload);
        },
        Qt::QueuedConnection);
  };
  QByteArray raw = argsJson.toUtf8();
  Payload payload = BytesPayload{raw.toStdString()};
  Json args = Json::parse(raw.begin(), raw.end(), nullptr, false);
  if (!args.is_discarded()) payload = std::move(args);
  app_dispatcher().call(*app_, name.toStdString(), std::move(payload), std::move(answer));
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

class ShellWindow : public WindowOps {
 public:
  ShellWindow(QMainWindow* window, QWebEngineView* view, const AppContext& context)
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
  std::expected<void, std::string> open_url(const std::string& url) override {
    QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    if (!u.isValid()) return std::unexpected("The address is not valid");
    on_gui([u] { QDesktopServices::openUrl(u); });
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

  // A modal dialog on the GUI thread; a worker thread waits for it to close.
  std::optional<std::string> prompt_password(const std::string& message) override {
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

 private:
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

  QPointer<QMainWindow> window_;
  QPointer<QWebEngineView> view_;
  AppContext context_;
  AppHandle* app_ = nullptr;
};

QString instance_key() {
  return QStringLiteral("%1-%2").arg(QString::fromUtf8(kAppIdentifier.data(), kAppIdentifier.size()))
      .arg(static_cast<qulonglong>(getuid()));
}

// A second launch hands its arguments and folder to the running instance and ends.
bool hand_over_to_running_instance(int argc, char** argv) {
  QLocalSocket socket;
  socket.connectToServer(instance_key());
  if (!socket.waitForConnected(500)) return false;
  QJsonArray args;
  for (int i = 0; i < argc; ++i) args.append(QString::fromLocal8Bit(argv[i]));
  QJsonObject message{{"args", args}, {"cwd", QDir::currentPath()}};
  socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact));
  socket.waitForBytesWritten(1000);
  socket.disconnectFromServer();
  return true;
}

// Only a loopback address may receive the web view's DevTools port.
void configure_remote_debugging() {
  const char* value = std::getenv("TESSARINE_REMOTE_DEBUGGING");
  if (value == nullptr || value[0] == '\0') return;
  std::string v(value);
  if (v.rfind("127.0.0.1:", 0) != 0) {
    std::fprintf(stderr, "tessarine: TESSARINE_REMOTE_DEBUGGING must be 127.0.0.1:PORT\n");
    return;
  }
  setenv("QTWEBENGINE_REMOTE_DEBUGGING", value, 1);
}

}  // namespace

int run(int argc, char** argv) {
  install_panic_hook();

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
    if (context.error() == "unable to create thread with 8MiB stack") fatal(context.error());
    std::fprintf(stderr, "tessarine: %s\n", context.error().c_str());
    return 101;
  }

  configure_remote_debugging();
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                  QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);

  QApplication qapp(argc, argv);
  QApplication::setApplicationName(QString::fromStdString(context->product_name));
  QApplication::setApplicationVersion(QString::fromStdString(context->version));

  if (hand_over_to_running_instance(argc, argv)) return 0;

  QMainWindow window;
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
  AppHandle app(resolve_folders(), events, window_ops);
  bridge->attach(&app);
  window_ops->attach(&app);

  QLocalServer instance_server;
  QLocalServer::removeServer(instance_key());
  instance_server.setSocketOptions(QLocalServer::UserAccessOption);
  instance_server.listen(instance_key());
  QObject::connect(&instance_server, &QLocalServer::newConnection, [&] {
    while (QLocalSocket* peer = instance_server.nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      // The arguments of the second launch are not acted on; it only brings this window up.
      window_ops->focus_main();
    }
  });

  auto* profile = new QWebEngineProfile(&window);  // off the record: no disk cache of pages
  profile->installUrlSchemeHandler(
      kScheme, new InterfaceSchemeHandler(QString::fromStdString(context->content_security_policy), profile));
  auto* page = new QWebEnginePage(profile, &window);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("tessarine"), bridge);
  page->setWebChannel(channel);
  view->setPage(page);
  window.setCentralWidget(view);

  window.show();
  if (auto ready = setup(app); !ready) fatal(ready.error());
  view->setUrl(QUrl(QStringLiteral("tessarine://app/") + QString::fromStdString(context->window.content)));

  int code = QApplication::exec();
  app.tasks().stop();
  return code;
}

}  // namespace tess::shell
