// The job runtime: every background thread of the back end starts here, under a name and with a
// stop token, and is joined before the application handle (and the database it holds) goes
// away. Quitting asks every job to stop, waits a bounded time, names those that overran, and
// only then lets the shared state go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tess {

namespace detail {
struct JobState;
}

// The owner's hold on one job, as a std::jthread: it asks the job to stop and waits for its body
// when it goes. The thread itself belongs to the runtime, which joins it.
class Job {
 public:
  Job() = default;
  explicit Job(std::shared_ptr<detail::JobState> state) : state_(std::move(state)) {}
  Job(Job&&) noexcept = default;
  Job& operator=(Job&& other) noexcept;
  ~Job();

  bool joinable() const { return state_ != nullptr; }
  void request_stop();
  std::stop_token get_stop_token() const;
  // Whether the body has returned.
  bool done() const;
  // Waits for the body to return (without asking it to stop); the handle is then empty.
  void join();

 private:
  std::shared_ptr<detail::JobState> state_;
};

class JobRuntime {
 public:
  // How long quitting waits for the jobs to honour their stop.
  static constexpr std::chrono::milliseconds kQuitBound{5000};

  JobRuntime() = default;
  ~JobRuntime();
  JobRuntime(const JobRuntime&) = delete;
  JobRuntime& operator=(const JobRuntime&) = delete;

  using Body = std::move_only_function<void(std::stop_token)>;

  // Starts `body` on a thread of its own named `name`. Refused once quitting has begun.
  std::expected<Job, std::string> start(std::string name, Body body);
  // As start(), but the runtime alone holds the job: it is joined when it ends or at quit.
  std::expected<void, std::string> launch(std::string name, Body body);

  // Runs `hook` when the quit begins, after every job was asked to stop: for work that ends
  // only when its owner lets go (a live recording's capture and its transcription lanes).
  void on_quit(std::function<void()> hook);
  // Refuses new jobs, asks every job to stop and runs the quit hooks, once. Safe to call more
  // than once.
  void request_quit();
  // Requests the quit, waits up to `bound` for every job, logs each that did not stop in time,
  // then waits for those too: no thread outlives this call. Answers the names that overran.
  std::vector<std::string> quit(std::chrono::milliseconds bound = kQuitBound);

  // Requested when quitting begins: for work outside any job (a command on the task pool).
  std::stop_token quit_token() const { return quit_.get_token(); }
  bool quitting() const { return quit_.stop_requested(); }
  // The names of the jobs whose bodies have not returned.
  std::vector<std::string> running();

 private:
  std::expected<std::shared_ptr<detail::JobState>, std::string> spawn(std::string name, Body body);
  void reap_locked();

  std::mutex mutex_;
  std::condition_variable ended_;
  std::stop_source quit_;
  std::vector<std::shared_ptr<detail::JobState>> jobs_;
  std::vector<std::function<void()>> quit_hooks_;
};

// Sleeps for `pause` unless `stop` is requested first; false when it was.
bool sleep_for(std::stop_token stop, std::chrono::milliseconds pause);

// A mutex taken with a stop-aware wait: false when the stop came first, or when `limit` (when
// non-zero) passed. For locks that a long transfer may hold.
bool lock_unless_stopped(std::unique_lock<std::timed_mutex>& lock, std::stop_token stop,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(0));

}  // namespace tess
