/*
 * Fills in the application's fixed settings and can run such a builder on a thread with a larger
 * stack. build_on_large_stack lends run_context_job a ContextJob from its own stack frame, where
 * the thread leaves a result or a failure flag. Joining the thread before reading keeps the job
 * alive and makes those writes visible.
 */
#include "lib/app_context.hpp"

#include <pthread.h>

#include <exception>
#include <optional>

#include "lib/app.hpp"

namespace tess {

AppContext build_app_context() {
  AppContext c;
  c.product_name = "Tessarine";
  c.version = std::string(kAppVersion);
  c.identifier = std::string(kAppIdentifier);
  c.package_name = "tessarine";
  c.description = "Local-first AI therapy notes";
  // The numbers go by position: 1280 by 820 at first, and never below 900 by 600.
  c.window = WindowConfig{"main", "Tessarine", "index.html", 1280, 820, 900, 600};
  // Only the embedded interface is trusted: no outside host may serve scripts, frames or data.
  c.content_security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; connect-src 'self'; font-src 'self'; media-src 'self'; "
      "worker-src 'self' blob:; frame-src 'none'";
  return c;
}

namespace {

struct ContextJob {
  const std::function<AppContext()>* build;
  std::optional<AppContext> result;
  bool failed = false;
};

void* run_context_job(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  // An exception leaving a thread's start function would end the process, so it becomes a flag. An
  // empty `build` lands here too, since calling it throws.
  try {
    job->result = (*job->build)();
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

std::expected<AppContext, ContextError> build_on_large_stack(
    const std::function<AppContext()>& build) {
  ContextJob job{&build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_context_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(
        ContextError{ContextError::Kind::NoThread, "unable to create thread with 8MiB stack"});
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (job.failed || !job.result) {
    return std::unexpected(
        ContextError{ContextError::Kind::BuildFailed, "generated context failed during creation"});
  }
  return std::move(*job.result);
}

}  // namespace tess
