// Fatal internal errors. Their message may hold clinical text, so the log gets only the place.
#pragma once

#include <source_location>
#include <string_view>

namespace tess {

// Writes "Panic at {file}:{line} [payload redacted to keep PHI out of logs]" when a logger runs,
// then reports the failure with its message on standard error.
void panic_hook(const std::source_location& where, std::string_view message);

// Ends the process with exit code 101 after the hook has run.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// Routes std::terminate (an uncaught exception anywhere) through the hook.
void install_panic_hook();

}  // namespace tess
