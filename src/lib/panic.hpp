// Fatal internal errors. Their message may hold clinical text, so the log gets only the place.
#pragma once

#include <source_location>
#include <string_view>
#include <utility>

namespace tess {

// Writes "Panic at {file}:{line} [payload redacted to keep PHI out of logs]" when a logger runs,
// then reports the failure with its message on standard error.
void panic_hook(const std::source_location& where, std::string_view message);

// Ends the process with exit code 101 after the hook has run.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// Logs that `what` (a command's, job's or event's name) ended with an exception, without the
// exception's text.
void log_escaped_exception(std::string_view what) noexcept;

// Runs `body`; an exception escaping it is logged as above instead of ending the process.
// False when one did, so the caller can answer an error.
template <typename Body>
bool run_catching(std::string_view what, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (...) {
    log_escaped_exception(what);
    return false;
  }
}

// Routes std::terminate (an uncaught exception anywhere) through the hook.
void install_panic_hook();

}  // namespace tess
