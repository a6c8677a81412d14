// The connection to the PulseAudio server that every call of the sound-server layer opens: a
// context on a threaded main loop of its own. The loop's lock guards everything the server's
// thread touches; the caller waits on the loop's condition for the server's answer.
#pragma once

#include <pulse/pulseaudio.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_backend.hpp"

namespace tess::platform::pulse {

inline constexpr const char* kClientName = "Tessarine";
// Short fragments keep the level meter lively; the server rounds to what it can do.
inline constexpr pa_usec_t kFragmentUsec = 20000;

// A connected context on a running threaded main loop. The loop's lock guards everything the
// server's thread touches.
class PulseConnection {
 public:
  static std::expected<std::unique_ptr<PulseConnection>, std::string> open() {
    auto conn = std::unique_ptr<PulseConnection>(new PulseConnection());
    conn->loop_ = pa_threaded_mainloop_new();
    if (conn->loop_ == nullptr) return std::unexpected(std::string("cannot create a main loop"));
    if (pa_threaded_mainloop_start(conn->loop_) < 0) {
      pa_threaded_mainloop_free(conn->loop_);
      conn->loop_ = nullptr;
      return std::unexpected(std::string("cannot start the main loop"));
    }
    Lock lock(*conn);
    conn->context_ = pa_context_new(pa_threaded_mainloop_get_api(conn->loop_), kClientName);
    if (conn->context_ == nullptr) return std::unexpected(std::string("cannot create a context"));
    pa_context_set_state_callback(conn->context_, &PulseConnection::on_state, conn.get());
    if (pa_context_connect(conn->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(conn->error_text());
    }
    for (;;) {
      const auto state = pa_context_get_state(conn->context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(conn->error_text());
      pa_threaded_mainloop_wait(conn->loop_);
    }
    return conn;
  }

  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;
  ~PulseConnection() {
    if (loop_ == nullptr) return;
    if (context_ != nullptr) {
      pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      pa_threaded_mainloop_unlock(loop_);
    }
    // Joins the loop's thread: no callback of this connection runs after this.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  class Lock {
   public:
    explicit Lock(PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_context* context() { return context_; }
  pa_threaded_mainloop* loop() { return loop_; }
  std::string error_text() const {
    return context_ == nullptr ? std::string("no connection to the sound server")
                               : std::string(pa_strerror(pa_context_errno(context_)));
  }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // Waits, with the lock held, until the operation is done; false when it could not start.
  bool wait(pa_operation* op) {
    if (op == nullptr) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
    return true;
  }

 private:
  PulseConnection() = default;
  static void on_state(pa_context*, void* self) { static_cast<PulseConnection*>(self)->signal(); }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace tess::platform::pulse

namespace tess::platform::pulse {

// The far-end side of the PulseAudio layer (pulse_playback.cpp).
std::expected<std::optional<OutputMonitor>, std::string> default_output_monitor();
std::expected<std::unique_ptr<PlaybackCapture>, std::string> open_playback_capture(
    PlaybackFilter keep);
std::expected<std::vector<RecordStreamInfo>, std::string> default_source_record_streams();

}  // namespace tess::platform::pulse
