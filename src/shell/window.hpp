// The main window and its page: closing can be handed to the interface, and the page never
// leaves the application's own origin.
#pragma once

#include <QCloseEvent>
#include <QMainWindow>
#include <QWebEnginePage>

#include <functional>

namespace tess::shell {

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  using QMainWindow::QMainWindow;

  // While set, a close request is handed to `on_close_request` and the window stays open.
  void intercept_close(std::function<void()> on_close_request) { on_close_ = std::move(on_close_request); }
  void stop_intercepting() { on_close_ = nullptr; }
  // Closes without asking the interface again.
  void destroy_window() {
    on_close_ = nullptr;
    close();
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (on_close_) {
      event->ignore();
      on_close_();
      return;
    }
    QMainWindow::closeEvent(event);
  }

 private:
  std::function<void()> on_close_;
};

class InterfacePage : public QWebEnginePage {
  Q_OBJECT

 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    return url.scheme() == QStringLiteral("tessarine");
  }
  // No pop-up windows: links that ask for one open nowhere.
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

}  // namespace tess::shell
