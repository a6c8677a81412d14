/*
 * Reports fatal errors and exceptions that escaped their handlers. fatal and the terminate handler
 * both call panic_hook and then _Exit(101), which skips destructors and atexit handlers.
 */
#include "lib/panic.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "lib/log.hpp"

namespace tess {

void panic_hook(const std::source_location& where, std::string_view message) {
  std::string location = fmt::format("{}:{}", where.file_name(), where.line());
  log::error("app_lib", "Panic at {} [payload redacted to keep PHI out of logs]", location);
  // A string_view need not end in NUL, so the length is passed explicitly.
  std::fprintf(stderr, "tessarine: fatal error at %s: %.*s\n", location.c_str(),
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

[[noreturn]] void fatal(std::string_view message, std::source_location where) {
  panic_hook(where, message);
  std::_Exit(101);
}

void log_escaped_exception(std::string_view what) noexcept {
  // Formatting or logging may itself throw, which would end the process from a noexcept function.
  try {
    log::error("app_lib",
               "{} ended with an unexpected error [details redacted to keep PHI out of logs]", what);
  } catch (...) {
  }
}

namespace {

[[noreturn]] void on_terminate() {
  // Stays as it is when terminate was called with no active exception, or when the thrown object
  // is not a std::exception.
  std::string message = "uncaught exception";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  // An uncaught exception carries no source location of its throw; report the terminate site.
  panic_hook(std::source_location::current(), message);
  std::_Exit(101);
}

}  // namespace

void install_panic_hook() { std::set_terminate(on_terminate); }

bool keep_memory_out_of_dumps(bool test_rig) {
  if (test_rig) return true;
  const rlimit none{0, 0};
  const bool no_core = ::setrlimit(RLIMIT_CORE, &none) == 0;
  // prctl stands first so that it runs even when setrlimit failed; the reverse order would skip
  // it.
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && no_core;
}

}  // namespace tess
