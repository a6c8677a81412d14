// The command table entries of speaker identification.
#pragma once

#include <vector>

#include "lib/dispatcher.hpp"

namespace tess {

std::vector<CommandSpec> speaker_id_commands();

}  // namespace tess
