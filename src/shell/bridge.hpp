// The object the page reaches over the web channel: commands in, answers and events out.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

#include "lib/app.hpp"
#include "lib/dispatcher.hpp"

namespace tess::shell {

class Bridge : public QObject {
  Q_OBJECT

 public:
  explicit Bridge(QObject* parent = nullptr) : QObject(parent) {}
  void attach(AppHandle* app) { app_ = app; }
  // Operations the shell answers itself, tried before the back end's dispatcher.
  using ShellOps = std::function<bool(const std::string&, const Payload&, const AnswerFn&)>;
  void set_shell_ops(ShellOps ops) { shell_ops_ = std::move(ops); }

  using QObject::event;

  // Called from the page. The answer comes back once, on the GUI thread, as answered().
  Q_INVOKABLE void invoke(int callId, const QString& name, const QString& argsJson);

  // Thread-safe: queues the event to the GUI thread.
  void post_event(const std::string& name, const std::string& payload_json);

 Q_SIGNALS:
  void answered(int callId, bool ok, const QString& payloadJson);
  void event(const QString& name, const QString& payloadJson);

 private:
  AppHandle* app_ = nullptr;
  ShellOps shell_ops_;
};

// The back end's events, handed to the page through the bridge.
class ShellEvents : public EventSink {
 public:
  explicit ShellEvents(Bridge* bridge) : bridge_(bridge) {}
  void deliver(const std::string& name, const std::string& payload_json) override {
    bridge_->post_event(name, payload_json);
  }

 private:
  Bridge* bridge_;
};

}  // namespace tess::shell
