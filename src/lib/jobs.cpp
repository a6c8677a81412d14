/*
 * Runs each job on its own thread around a shared state record, held by the runtime's list, by the
 * thread and, after start(), by the owner's handle. When the body ends, the record's done flag
 * wakes the waiters; the thread itself is joined by the runtime, at a later spawn or at quit. One
 * runtime mutex orders starting against quitting, so no job enters the list once the quit is
 * requested.
 */
#include "lib/jobs.hpp"

#include <pthread.h>

#include <algorithm>

#include "lib/log.hpp"
#include "lib/panic.hpp"

namespace tess {
namespace detail {

struct JobState {
  std::string name;
  std::stop_source stop;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;

  // The flag changes under the mutex, so a waiter cannot test it and then miss the notification
  // before it begins to wait.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    ended.notify_all();
  }
  bool is_done() {
    std::lock_guard<std::mutex> lock(mutex);
    return done;
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    ended.wait(lock, [this] { return done; });
  }
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return ended.wait_until(lock, deadline, [this] { return done; });
  }
};

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "app_lib";

void name_this_thread(const std::string& name) {
  // The system keeps 15 characters of a thread's name.
  const std::string shown = name.substr(0, 15);
  (void)pthread_setname_np(pthread_self(), shown.c_str());
}

}  // namespace

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    request_stop();
    join();
    state_ = std::move(other.state_);
  }
  return *this;
}

Job::~Job() {
  request_stop();
  join();
}

void Job::request_stop() {
  if (state_) state_->stop.request_stop();
}

std::stop_token Job::get_stop_token() const {
  return state_ ? state_->stop.get_token() : std::stop_token();
}

bool Job::done() const { return !state_ || state_->is_done(); }

// Waits for the flag, not for the thread, which the runtime still joins. A second call finds no
// state and returns at once.
void Job::join() {
  if (!state_) return;
  state_->wait();
  state_.reset();
}

JobRuntime::~JobRuntime() { (void)quit(); }

std::expected<std::shared_ptr<detail::JobState>, std::string> JobRuntime::spawn(std::string name,
                                                                                Body body) {
  auto state = std::make_shared<detail::JobState>();
  state->name = std::move(name);
  // Held from the quit check until the job is in the list, so a quit either refuses the job or
  // finds it there to stop.
  std::lock_guard<std::mutex> lock(mutex_);
  if (quit_.stop_requested()) {
    return std::unexpected("The application is closing; " + state->name + " was not started.");
  }
  reap_locked();
  try {
    state->thread = std::thread([state, body = std::move(body)]() mutable {
      name_this_thread(state->name);
      // The exception's text may carry clinical detail; the job's name says enough.
      (void)run_catching(fmt::format("Job {}", state->name),
                         [&] { body(state->stop.get_token()); });
      state->finish();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("Could not start {}: {}", state->name, e.what()));
  }
  jobs_.push_back(state);
  return state;
}

// The caller holds the runtime mutex. Jobs still running are skipped, so this does not wait for a
// body.
void JobRuntime::reap_locked() {
  std::erase_if(jobs_, [](const std::shared_ptr<detail::JobState>& job) {
    if (!job->is_done()) return false;
    // The body has returned; only the thread's last steps remain.
    if (job->thread.joinable()) job->thread.join();
    return true;
  });
}

std::expected<Job, std::string> JobRuntime::start(std::string name, Body body) {
  auto state = spawn(std::move(name), std::move(body));
  if (!state) return std::unexpected(state.error());
  return Job(std::move(*state));
}

std::expected<void, std::string> JobRuntime::launch(std::string name, Body body) {
  auto state = spawn(std::move(name), std::move(body));
  if (!state) return std::unexpected(state.error());
  return {};
}

void JobRuntime::on_quit(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  quit_hooks_.push_back(std::move(hook));
}

void JobRuntime::request_quit() {
  std::vector<std::shared_ptr<detail::JobState>> jobs;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_.request_stop();
    jobs = jobs_;
    hooks.swap(quit_hooks_);
  }
  // Stops and hooks run outside the lock, so a hook may call the runtime without deadlock. The
  // swap emptied the hook list, so a second call repeats none.
  for (auto& job : jobs) job->stop.request_stop();
  for (auto& hook : hooks) {
    try {
      hook();
    } catch (...) {
      log::error(kTarget, "A quit step ended with an unexpected error");
    }
  }
}

std::vector<std::string> JobRuntime::quit(std::chrono::milliseconds bound) {
  request_quit();
  std::vector<std::shared_ptr<detail::JobState>> jobs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs.swap(jobs_);
  }
  // One deadline for all jobs together: with 5000 ms, a first job that takes 3000 leaves 2000 for
  // the next.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<std::string> overran;
  for (auto& job : jobs) {
    if (!job->wait_until(deadline)) {
      overran.push_back(job->name);
      log::error(kTarget, "Job {} did not stop within {} ms of the quit; waiting for it",
                 job->name, bound.count());
    }
  }
  for (auto& job : jobs) {
    if (job->thread.joinable()) job->thread.join();
  }
  return overran;
}

std::vector<std::string> JobRuntime::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& job : jobs_) {
    if (!job->is_done()) names.push_back(job->name);
  }
  return names;
}

bool sleep_for(std::stop_token stop, std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable_any wake;
  // Nothing notifies and the predicate stays false, so only the stop request or the timeout ends
  // the wait.
  std::unique_lock<std::mutex> lock(mutex);
  (void)wake.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

bool lock_unless_stopped(std::unique_lock<std::timed_mutex>& lock, std::stop_token stop,
                         std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Slices of 50 ms let a stop be noticed while another thread holds the mutex. The limit is
  // tested only between slices, so 120 ms gives up after about 150.
  while (!lock.try_lock_for(std::chrono::milliseconds(50))) {
    if (stop.stop_requested()) return false;
    if (limit.count() > 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
  // The mutex may be won just after the stop came; releasing it keeps false meaning that the lock
  // is not held.
  if (stop.stop_requested()) {
    lock.unlock();
    return false;
  }
  return true;
}

}  // namespace tess
