// The application's own address scheme, which serves the interface embedded in the executable.
#pragma once

#include <QString>
#include <QWebEngineUrlSchemeHandler>

namespace tess::shell {

inline constexpr const char* kScheme = "tessarine";

// Registers the scheme with the web engine; before the application object is made.
void register_interface_scheme();

// Serves the interface embedded in the executable, with the content policy on every page.
class InterfaceSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  explicit InterfaceSchemeHandler(QString policy, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), policy_(std::move(policy)) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override;


 private:
  QString policy_;
};

}  // namespace tess::shell
