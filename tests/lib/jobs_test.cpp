// The job runtime: jobs are named threads with a stop, a handle stops and waits like a jthread,
// the quit stops every job, names the ones that overran its bound and still joins them all.
#include "lib/jobs.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "support/test_app.hpp"

namespace tess {
namespace {

using namespace std::chrono_literals;

// Blocks until the stop is requested, as every long wait of a job does.
void wait_for_stop(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait(lock, stop, [] { return false; });
}

TEST(JobRuntime, AJobRunsUnderItsNameAndItsHandleStopsAndWaitsForIt) {
  JobRuntime jobs;
  std::promise<std::string> name;
  std::atomic<bool> ended{false};
  {
    auto job = jobs.start("a-rather-long-job-name", [&](std::stop_token stop) {
      char buffer[32] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      name.set_value(buffer);
      wait_for_stop(stop);
      ended = true;
    });
    ASSERT_TRUE(job.has_value()) << job.error();
    EXPECT_EQ(name.get_future().get(), "a-rather-long-j");  // the system keeps 15 characters
    EXPECT_FALSE(job->done());
    EXPECT_EQ(jobs.running(), std::vector<std::string>{"a-rather-long-job-name"});
  }
  // The handle went: the job was stopped and its body had returned before that ended.
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(jobs.running().empty());
}

TEST(JobRuntime, TheQuitStopsEveryJobAndRefusesNewOnes) {
  JobRuntime jobs;
  std::atomic<int> stopped{0};
  auto held = jobs.start("held", [&](std::stop_token stop) {
    wait_for_stop(stop);
    ++stopped;
  });
  ASSERT_TRUE(held.has_value());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(jobs.launch("owned", [&](std::stop_token stop) {
      wait_for_stop(stop);
      ++stopped;
    }));
  }
  std::atomic<bool> hook_ran{false};
  jobs.on_quit([&] { hook_ran = true; });

  EXPECT_TRUE(jobs.quit(10s).empty());
  EXPECT_EQ(stopped.load(), 4);
  EXPECT_TRUE(hook_ran.load());
  EXPECT_TRUE(jobs.quitting());
  EXPECT_TRUE(jobs.quit_token().stop_requested());
  EXPECT_TRUE(held->done());

  bool ran = false;
  auto late = jobs.launch("late", [&](std::stop_token) { ran = true; });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "The application is closing; late was not started.");
  EXPECT_FALSE(jobs.start("late", [&](std::stop_token) { ran = true; }).has_value());
  EXPECT_FALSE(ran);
}

TEST(JobRuntime, AJobThatOverrunsTheBoundIsNamedAndStillJoined) {
  JobRuntime jobs;
  std::atomic<bool> finished{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  // Ignores its stop until the test lets it go, well after the bound.
  ASSERT_TRUE(jobs.launch("stubborn", [&, released](std::stop_token) {
    released.wait();
    finished = true;
  }));
  ASSERT_TRUE(jobs.launch("polite", [](std::stop_token stop) { wait_for_stop(stop); }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    release.set_value();
  });
  const auto overran = jobs.quit(50ms);
  releaser.join();
  EXPECT_EQ(overran, std::vector<std::string>{"stubborn"});
  // No thread outlives the quit, even one that overran.
  EXPECT_TRUE(finished.load());
}

TEST(JobRuntime, AnExceptionEndsOnlyItsJob) {
  JobRuntime jobs;
  auto job = jobs.start("throws", [](std::stop_token) { throw std::runtime_error("clinical text"); });
  ASSERT_TRUE(job.has_value());
  job->join();
  EXPECT_FALSE(job->joinable());
  EXPECT_TRUE(jobs.quit().empty());
}

TEST(StopAwareWaits, ASleepAndALockWaitEndWhenTheStopComes) {
  std::stop_source source;
  std::timed_mutex mutex;
  std::unique_lock<std::timed_mutex> holder(mutex);
  std::promise<std::pair<bool, bool>> answers;
  std::thread waiter([&] {
    const bool slept = sleep_for(source.get_token(), 60s);
    std::unique_lock<std::timed_mutex> lock(mutex, std::defer_lock);
    const bool locked = lock_unless_stopped(lock, source.get_token());
    answers.set_value({slept, locked});
  });
  source.request_stop();
  auto future = answers.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), std::make_pair(false, false));
  waiter.join();

  // Without a stop: the sleep runs its course and a free lock is taken; a limit ends a wait.
  EXPECT_TRUE(sleep_for({}, 1ms));
  std::unique_lock<std::timed_mutex> busy(mutex, std::defer_lock);
  EXPECT_FALSE(lock_unless_stopped(busy, {}, 120ms));
  holder.unlock();
  EXPECT_TRUE(lock_unless_stopped(busy, {}));
  EXPECT_TRUE(busy.owns_lock());
}

TEST(AppHandleShutdown, EveryJobEndsBeforeTheSharedStateGoes) {
  struct Tracked {
    explicit Tracked(std::atomic<bool>* flag) : alive(flag) {}
    ~Tracked() { *alive = false; }
    std::atomic<bool>* alive;
  };
  std::atomic<bool> state_alive{true};
  std::atomic<bool> state_seen_by_job{false};
  {
    testing::TestApp t;
    t.app().state().manage(std::make_shared<Tracked>(&state_alive));
    std::promise<void> running;
    ASSERT_TRUE(t.app().jobs().launch("uses-state", [&](std::stop_token stop) {
      running.set_value();
      wait_for_stop(stop);
      // Still registered: the shared state goes only after every job has ended.
      state_seen_by_job = t.app().state().get<Tracked>() != nullptr && state_alive.load();
    }));
    running.get_future().wait();
    EXPECT_TRUE(t.app().shutdown().empty());
    EXPECT_TRUE(state_seen_by_job.load());
    EXPECT_TRUE(state_alive.load());
  }
  EXPECT_FALSE(state_alive.load());
}

}  // namespace
}  // namespace tess
