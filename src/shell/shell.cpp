// The process entry of the desktop application: the checks before anything starts, the window
// with its page and the bridge to the core, the back-end start-up, and the orderly end.
#include "shell/shell.hpp"

#include <QApplication>
#include <QScreen>
#include <QUrl>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/assembly.hpp"
#include "lib/app.hpp"
#include "lib/app_context.hpp"
#include "lib/debugging_env.hpp"
#include "lib/panic.hpp"
#include "llama_sidecar/llama_sidecar.hpp"
#include "shell/bridge.hpp"
#include "shell/operations.hpp"
#include "shell/scheme.hpp"
#include "shell/shell_window.hpp"
#include "shell/single_instance.hpp"
#include "shell/test_rig.hpp"
#include "shell/window.hpp"

namespace tess::shell {
namespace {

// The panic hook, no memory in core dumps, and a display to open the window on; false (with the
// reason on stderr) when there is no display.
bool prepare_process(const char* program) {
  install_panic_hook();
  if (!keep_memory_out_of_dumps()) {
    std::fprintf(stderr, "tessarine: core dumps could not be turned off\n");
  }

  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr &&
      std::getenv("QT_QPA_PLATFORM") == nullptr) {
    std::fprintf(stderr,
                 "tessarine: no display found. Run it from a desktop session, or on a machine "
                 "without a screen start it under a virtual display: xvfb-run -a %s\n",
                 program);
    return false;
  }
  return true;
}

// The window at its size, in the middle of the primary screen.
void place_main_window(MainWindow& window, const AppContext& context) {
  window.setWindowTitle(QString::fromStdString(context.window.title));
  window.resize(context.window.width, context.window.height);
  window.setMinimumSize(context.window.min_width, context.window.min_height);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    window.move(screen->availableGeometry().center() - window.rect().center());
  }
}

// The page of the interface in `view`: an off-the-record profile serving the embedded files under
// the content policy, no reach to remote or local files, and the bridge on its web channel.
void load_interface_page(MainWindow& window, QWebEngineView& view, Bridge& bridge,
                         const AppContext& context) {
  auto* profile = new QWebEngineProfile(&window);  // off the record: no disk cache of pages
  profile->installUrlSchemeHandler(
      kScheme, new InterfaceSchemeHandler(QString::fromStdString(context.content_security_policy), profile));
  auto* page = new InterfacePage(profile, &window);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("tessarine"), &bridge);
  page->setWebChannel(channel);
  view.setPage(page);
  view.setAcceptDrops(false);  // a file dropped on the window does nothing
  window.setCentralWidget(&view);
}

// After the window has closed: the model server is a child of ours, so it goes first, before
// the jobs that use it.
void shut_down(AppHandle& app) {
  stop_llama_server(app);
  // Every job is asked to stop and waited for (a bounded wait, then the overrunning ones are
  // named in the log and waited for too); the database closes only after, with the handle.
  (void)app.shutdown();
}

}  // namespace

int run(int argc, char** argv) {
  if (!prepare_process(argv[0])) return 1;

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
  register_interface_scheme();

  QApplication qapp(argc, argv);
  QApplication::setApplicationName(QString::fromStdString(context->product_name));
  QApplication::setApplicationVersion(QString::fromStdString(context->version));

  const Folders folders = resolve_folders();
  const QString key = instance_socket(folders);
  if (hand_over_to_running_instance(key, argc, argv)) return 0;

  MainWindow window;
  place_main_window(window, *context);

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
  serve_second_launches(instance_server, key, *window_ops);
  load_interface_page(window, *view, *bridge, *context);
  install_test_rig_answers(app, *window_ops, preset_answers, remote_debugging);

  window.show();
  if (auto ready = setup(app); !ready) fatal(ready.error());
  view->setUrl(QUrl(QStringLiteral("tessarine://app/") + QString::fromStdString(context->window.content)));

  int code = QApplication::exec();
  shut_down(app);
  return code;
}

}  // namespace tess::shell
