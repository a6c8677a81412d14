// The command contract: what a command table declares of each command's arguments and answer,
// the checks of those declarations, and the interface's typed client written from them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/dispatcher.hpp"

namespace tess {

// Whether a declared type lets the value be null: one of its top-level alternatives is `null` or
// `undefined`, or the whole type is `Opt<…>`.
bool type_admits_null(std::string_view type);

// Whether an answer is of the declared type, as far as JSON shows it: null, strings and their
// literals, numbers, booleans, arrays and objects are checked; a record type the interface defines
// (a capitalised name) admits any value, and so does `unknown`.
bool answer_admitted(std::string_view type, const Json& answer);

// What is wrong with the declarations of a table, one line a fault; none when every entry
// declares an answer type, every key is a camelCase name that appears once, and every type is
// well formed (brackets and quotes closed, no character outside the type syntax).
std::vector<std::string> contract_faults(std::span<const CommandSpec> table);

// The interface's typed client (frontend/src/api/commands.ts), written from the table in its
// order: one `Commands` entry a command with its arguments and answer, and an import of every
// record type the declarations name.
std::string typescript_client(std::span<const CommandSpec> table);

}  // namespace tess
