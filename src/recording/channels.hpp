// The small channels that tie a recording's threads together: a one-message signal (stop,
// acknowledgement) whose wait also ends when the sender goes, and the bounded chunk queue with
// several senders and one receiver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace tess {

namespace channels_detail {
struct SignalState {
  std::mutex mutex;
  std::condition_variable cv;
  bool sent = false;
  bool sender_gone = false;
};
}  // namespace channels_detail

// The sending end of a signal; dropping it wakes the receiver as a closed channel.
class SignalSender {
 public:
  SignalSender() = default;
  explicit SignalSender(std::shared_ptr<channels_detail::SignalState> s) : s_(std::move(s)) {}
  SignalSender(SignalSender&&) noexcept = default;
  SignalSender& operator=(SignalSender&& other) noexcept {
    if (this != &other) {
      close();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~SignalSender() { close(); }
  void send() {
    if (!s_) return;
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->sent = true;
    s_->cv.notify_all();
  }
  void close() {
    if (!s_) return;
    {
      std::lock_guard<std::mutex> lock(s_->mutex);
      s_->sender_gone = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<channels_detail::SignalState> s_;
};

enum class SignalWait { Received, Closed, TimedOut };

class SignalReceiver {
 public:
  SignalReceiver() = default;
  explicit SignalReceiver(std::shared_ptr<channels_detail::SignalState> s) : s_(std::move(s)) {}
  // Waits for the message, or for the sender to go. An empty receiver reads as closed.
  SignalWait wait() {
    if (!s_) return SignalWait::Closed;
    std::unique_lock<std::mutex> lock(s_->mutex);
    s_->cv.wait(lock, [&] { return s_->sent || s_->sender_gone; });
    return s_->sent ? SignalWait::Received : SignalWait::Closed;
  }
  SignalWait wait_for(std::chrono::milliseconds limit) {
    if (!s_) return SignalWait::Closed;
    std::unique_lock<std::mutex> lock(s_->mutex);
    if (!s_->cv.wait_for(lock, limit, [&] { return s_->sent || s_->sender_gone; })) {
      return SignalWait::TimedOut;
    }
    return s_->sent ? SignalWait::Received : SignalWait::Closed;
  }

 private:
  std::shared_ptr<channels_detail::SignalState> s_;
};

inline std::pair<SignalSender, SignalReceiver> make_signal() {
  auto s = std::make_shared<channels_detail::SignalState>();
  return {SignalSender(s), SignalReceiver(s)};
}

inline constexpr std::string_view kClosedChannelText = "sending on a closed channel";

enum class SendResult { Sent, Full, Closed };

namespace channels_detail {
template <typename T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace channels_detail

// A sending end; copies are further senders. The queue is closed for the receiver once every
// sender has gone, and closed for senders once the receiver has gone.
template <typename T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<channels_detail::QueueState<T>> s) : s_(std::move(s)) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    ++s_->senders;
  }
  QueueSender(const QueueSender& other) : QueueSender(other.s_) {}
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(const QueueSender&) = delete;
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      reset();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~QueueSender() { reset(); }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard<std::mutex> lock(s_->mutex);
      --s_->senders;
    }
    s_->changed.notify_all();
    s_.reset();
  }

  // Without waiting; the value stays with the caller unless it was sent.
  SendResult try_send(T& value) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (s_->receiver_gone) return SendResult::Closed;
    if (s_->items.size() >= s_->capacity) return SendResult::Full;
    s_->items.push_back(std::move(value));
    s_->changed.notify_all();
    return SendResult::Sent;
  }
  // Queues the value even when the queue is full. For a stream's last values: the capacity
  // bounds what a sender cuts while it runs, but a sender that is ending must not wait on a
  // receiver that lags (the values are already in memory, so nothing grows by it).
  SendResult send_past_capacity(T value) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (s_->receiver_gone) return SendResult::Closed;
    s_->items.push_back(std::move(value));
    s_->changed.notify_all();
    return SendResult::Sent;
  }
  // Waits while the queue is full.
  SendResult send(T value) {
    std::unique_lock<std::mutex> lock(s_->mutex);
    s_->changed.wait(lock, [&] { return s_->receiver_gone || s_->items.size() < s_->capacity; });
    if (s_->receiver_gone) return SendResult::Closed;
    s_->items.push_back(std::move(value));
    s_->changed.notify_all();
    return SendResult::Sent;
  }

 private:
  std::shared_ptr<channels_detail::QueueState<T>> s_;
};

template <typename T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<channels_detail::QueueState<T>> s) : s_(std::move(s)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) = delete;
  QueueReceiver(const QueueReceiver&) = delete;
  ~QueueReceiver() {
    if (!s_) return;
    {
      std::lock_guard<std::mutex> lock(s_->mutex);
      s_->receiver_gone = true;
      s_->items.clear();
    }
    s_->changed.notify_all();
  }
  // The next value; nothing once the queue is empty and every sender has gone.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lock(s_->mutex);
    s_->changed.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
    if (s_->items.empty()) return std::nullopt;
    T value = std::move(s_->items.front());
    s_->items.pop_front();
    s_->changed.notify_all();
    return value;
  }
  // How many values wait, and whether every sender has gone (so no more will come).
  struct Backlog {
    std::size_t waiting = 0;
    bool senders_gone = false;
  };
  Backlog backlog() const {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return {s_->items.size(), s_->senders == 0};
  }
  // As recv, but gives up after the time limit; `closed` tells the two empty answers apart.
  std::optional<T> recv_for(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::unique_lock<std::mutex> lock(s_->mutex);
    s_->changed.wait_for(lock, limit, [&] { return !s_->items.empty() || s_->senders == 0; });
    if (closed != nullptr) *closed = s_->items.empty() && s_->senders == 0;
    if (s_->items.empty()) return std::nullopt;
    T value = std::move(s_->items.front());
    s_->items.pop_front();
    s_->changed.notify_all();
    return value;
  }

 private:
  std::shared_ptr<channels_detail::QueueState<T>> s_;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  auto s = std::make_shared<channels_detail::QueueState<T>>(capacity);
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace tess
