// The setup hook: everything the back end needs before it can serve the interface.
#pragma once

#include <expected>
#include <string>

#include "lib/app.hpp"

namespace tess {

// Runs once on the main thread after the window exists. A failure ends the program.
std::expected<void, std::string> setup(AppHandle& app);

}  // namespace tess
