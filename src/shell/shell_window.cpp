/*
 * Carries out desktop operations on the window and its web view for callers that may be on another
 * thread. Work that needs no answer is queued to the GUI thread with copies of the guarded
 * pointers, so the steps that touch the window or page check again that it still exists. Work
 * whose result the caller needs runs directly when already on the GUI thread and otherwise blocks
 * until it has run there. The menu is the exception: it is built on the calling thread, and its
 * actions later reach the page, the attached app handle or the application.
 */
#include "shell/shell_window.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QInputDialog>
#include <QMenuBar>
#include <QMessageBox>
#include <QPageLayout>
#include <QPageSize>
#include <QPrintDialog>
#include <QPrinter>
#include <QProcess>
#include <QThread>
#include <QUrl>
#include <QWebEnginePage>

#include <memory>

#include "lib/info.hpp"
#include "updater/updater.hpp"

namespace tess::shell {

void ShellWindow::focus_main() {
  on_gui([w = window_] {
    // Checked when the queued call is delivered, not when it was asked for, since the window can
    // be hidden or destroyed in between.
    if (!w || !w->isVisible() || (w->windowState() & Qt::WindowMinimized)) return;
    w->raise();
    w->activateWindow();
  });
}

void ShellWindow::maximize_main() {
  on_gui([w = window_] {
    // Unlike focus_main, this also brings up a hidden or minimized window, because showMaximized
    // makes it visible.
    if (w) w->showMaximized();
  });
}

std::expected<void, std::string> ShellWindow::open_url(const std::string& url) {
  // Strict parsing refuses a malformed address, such as one with a stray percent sign, where the
  // tolerant mode would repair it.
  QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  if (!u.isValid()) return std::unexpected("The address is not valid");
  bool opened = false;
  auto open = [&u, &opened] { opened = QDesktopServices::openUrl(u); };
  // A blocking queued call to the thread one is already on would deadlock, so the GUI thread runs
  // the lambda directly. Blocking is also what lets the lambda use locals of this frame by
  // reference.
  if (QThread::currentThread() == qApp->thread()) {
    open();
  } else {
    QMetaObject::invokeMethod(qApp, open, Qt::BlockingQueuedConnection);
  }
  if (!opened) return std::unexpected("No web browser could be opened on this computer");
  return {};
}

// Widgets may only be created on the GUI thread and nothing here switches to it, so the caller has
// to be there already. `view_` must be alive too when the list holds an editing item, as add_item
// reads the text of its page action.
std::expected<void, std::string> ShellWindow::install_menu(const std::vector<Submenu>& menu) {
  if (!window_) return std::unexpected("no main window for the menu");
  auto* bar = new QMenuBar(window_);
  for (const auto& sub : menu) {
    QMenu* m = bar->addMenu(QString::fromStdString(sub.label));
    for (const auto& item : sub.items) add_item(m, item);
  }
  window_->setMenuBar(bar);  // the earlier bar, if any, is deleted by the window
  return {};
}

// Success means only that the request was queued; unlike open_url, whether anything opened is not
// reported.
std::expected<void, std::string> ShellWindow::reveal_folder(const std::filesystem::path& folder) {
  QUrl u = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
  on_gui([u] { QDesktopServices::openUrl(u); });
  return {};
}

void ShellWindow::set_preset_password(std::function<std::optional<std::string>()> preset) {
  preset_password_ = std::move(preset);
}

// Gives nullopt when the dialog is cancelled. Accepting an empty field is a different answer: an
// empty string.
std::optional<std::string> ShellWindow::prompt_password(const std::string& message) {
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
      // Overwrites the intermediate bytes, which must wait until the answer has taken its own copy
      // of them.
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

std::expected<void, std::string> ShellWindow::print_page_to_pdf(
    std::function<void(std::expected<std::string, std::string>)> done) {
  // An error returned here means `done` is not called. After a successful return, a page that has
  // gone in the meantime is reported through `done` instead, so the caller has to handle both
  // routes.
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
    // printToPdf returns before the PDF exists, so its callback keeps its own copy of `done`; the
    // outer lambda is gone by then.
    v->page()->printToPdf(
        [done](const QByteArray& pdf) {
          done(std::string(pdf.constData(), static_cast<std::size_t>(pdf.size())));
        },
        layout);
  });
  return {};
}

std::expected<void, std::string> ShellWindow::open_print_dialog() {
  if (!view_ || !window_) return std::unexpected("no window is open to print");
  on_gui([v = view_, w = window_] {
    if (!v || !w) return;
    // On the heap because print() works asynchronously and needs the printer until printFinished,
    // after this lambda has returned. after_print deletes it, on a cancelled dialog as well as
    // after printing.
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
    // The slot needs the handle of its own connection, which exists only once connect() has
    // returned, so the two share it through a pointer. Disconnecting makes the slot run once; left
    // connected, it would delete the same printer again at the next print.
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

std::expected<void, std::string> ShellWindow::relaunch_app() {
  std::expected<void, std::string> result;
  auto relaunch = [this, &result] {
    QStringList args = QCoreApplication::arguments();
    // The first argument is the program itself, which startDetached takes separately: program, a,
    // b becomes a, b.
    if (!args.isEmpty()) args.removeFirst();
    QString program = QCoreApplication::applicationFilePath();
    if (auto* updates = app_ ? app_->state().get<updater::UpdaterState>() : nullptr) {
      program = QString::fromStdString(updates->relaunch_executable().string());
    }
    if (release_instance_) release_instance_();
    // A failed start leaves the event loop running and gives the caller the error; only a
    // successful start reaches the exit below.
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

void ShellWindow::add_item(QMenu* menu, const MenuItem& item) {
  using K = MenuItemKind;
  // Borrows the text of the page's action but makes a separate menu action. The trigger holds its
  // own guarded pointer, so choosing the item after the view has gone does nothing.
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
      // Unlike the exit in relaunch_app, quit first asks the window to close, so an intercepted
      // close can still hold it.
      QObject::connect(a, &QAction::triggered, qApp, &QApplication::quit);
      break;
    }
    case K::Custom: {
      QAction* a = menu->addAction(QString::fromStdString(item.label));
      // The id is copied because `item` refers to the caller's list, which may be gone when the
      // action fires. Until attach() has supplied an app handle, the choice is ignored.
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

void ShellWindow::show_about() {
  QString site = QString::fromUtf8(kWebsiteAddress.data(), kWebsiteAddress.size());
  // One arg() call fills in all four values, so a percent marker inside the product name or
  // version is not replaced in turn. The link leads to the full address but shows only its host.
  QString text = QStringLiteral("<b>%1</b><br>Version %2<br><a href=\"%3\">%4</a>")
                     .arg(QString::fromStdString(context_.product_name),
                          QString::fromStdString(context_.version), site, QUrl(site).host());
  QMessageBox::about(window_, QStringLiteral("About Tessarine"), text);
}

}  // namespace tess::shell
