// Fatal internal errors. Their message may hold clinical text, so the log gets only the place.
#pragma once

#include <source_location>
#include <string_view>
#include <utility>

#include "lib/info.hpp"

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

// A crash must leave no copy of the process's memory behind: a core file of this application
// holds transcripts and names. Sets the core-file limit to 0 (soft and hard, so no child raises it
// again) and makes the process non-dumpable, which also keeps the user's other programs from
// reading its memory through ptrace or /proc/PID/mem. The web engine's helper processes are
// programs of their own and are unaffected; a crash still reaches the hook above. Skipped in a
// test rig's build (`test_rig`), where a core file of a failing run is wanted. False when a call
// failed.
bool keep_memory_out_of_dumps(bool test_rig = kTestRigBuild);

}  // namespace tess
