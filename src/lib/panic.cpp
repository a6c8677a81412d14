#include "lib/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "lib/log.hpp"

namespace tess {

void panic_hook(const std::source_location& where, std::string_view message) {
  std::string location = fmt::format("{}:{}", where.file_name(), where.line());
  log::error("app_lib", "Panic at {} [payload redacted to keep PHI out of logs]", location);
  std::fprintf(stderr, "tessarine: fatal error at %s: %.*s\n", location.c_str(),
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

[[noreturn]] void fatal(std::string_view message, std::source_location where) {
  panic_hook(where, message);
  std::_Exit(101);
}

void log_escaped_exception(std::string_view what) noexcept {
  try {
    log::error("app_lib",
               "{} ended with an unexpected error [details redacted to keep PHI out of logs]", what);
  } catch (...) {
  }
}

namespace {

[[noreturn]] void on_terminate() {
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

}  // namespace tess
