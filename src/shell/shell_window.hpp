// The window operations the back end asks of the shell: focus, menu, browser, folders, the
// password prompt, printing and the relaunch, each run on the window's thread.
#pragma once

#include <QApplication>
#include <QMenu>
#include <QMetaObject>
#include <QPointer>
#include <QWebEngineView>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "lib/app_context.hpp"
#include "lib/menu.hpp"
#include "shell/window.hpp"

namespace tess::shell {

class ShellWindow : public WindowOps {
 public:
  ShellWindow(MainWindow* window, QWebEngineView* view, const AppContext& context)
      : window_(window), view_(view), context_(context) {}
  void attach(AppHandle* app) { app_ = app; }

  bool has_main_window() override { return window_ != nullptr; }

  // Focus is only taken when the window is visible and not minimized; a minimized or hidden
  // window is left as it is.
  void focus_main() override;

  void maximize_main() override;

  // The core has checked the scheme; the desktop service hands the address to the default
  // handler as one argument, with no shell in between.
  // The answer says whether a browser could be started, so the page can tell the user when
  // none opens; the command runs off the window's thread and waits for it.
  std::expected<void, std::string> open_url(const std::string& url) override;

  std::expected<void, std::string> install_menu(const std::vector<Submenu>& menu) override;

  std::expected<void, std::string> reveal_folder(const std::filesystem::path& folder) override;

  // The test rig's scripted answers replace the dialog (see preset_dialog_answers).
  void set_preset_password(std::function<std::optional<std::string>()> preset);

  // A modal dialog on the GUI thread; a worker thread waits for it to close.
  std::optional<std::string> prompt_password(const std::string& message) override;

  // The page is printed on the window's thread; the bytes go to `done` from there, and the
  // command that asked waits on its own worker.
  std::expected<void, std::string> print_page_to_pdf(
      std::function<void(std::expected<std::string, std::string>)> done) override;

  // The platform's print dialog for the page; the page hears "afterprint" when it is done.
  std::expected<void, std::string> open_print_dialog() override;

  // Called before the new copy starts, so that it does not hand over to this dying instance.
  void set_release_instance(std::function<void()> release) { release_instance_ = std::move(release); }

  // The one relaunch, for the capture-permission flow and after an update alike: it starts the
  // installed executable (after an update the running file is the replaced one) with this
  // run's arguments, having let go of the single instance first.
  std::expected<void, std::string> relaunch_app() override;

 private:
  std::function<void()> release_instance_;
  template <typename F>
  static void on_gui(F f) {
    QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection);
  }
  void add_item(QMenu* menu, const MenuItem& item);

  void show_about();

  QPointer<MainWindow> window_;
  QPointer<QWebEngineView> view_;
  AppContext context_;
  AppHandle* app_ = nullptr;
  std::function<std::optional<std::string>()> preset_password_;
};

}  // namespace tess::shell
