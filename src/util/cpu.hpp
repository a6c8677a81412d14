// How many threads the engines may use. A therapist's machine is never idle (a video call runs
// beside the app in telehealth), and the engines' threads wait for each other: one thread that
// loses its core stalls the rest. So an engine never takes every core.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tess {

// Distinct (package, core) pairs under /sys/devices/system/cpu; nothing when unreadable.
std::optional<std::uint32_t> physical_core_count();

// Threads for one engine run: TESSARINE_ENGINE_THREADS when it is a number from 1 to 64;
// otherwise one fewer than the physical cores (the logical processors when the topology is
// unreadable), at least 1 and at most 8.
int engine_thread_budget();

// The thread choice and where it came from, and how waiting threads wait, for the start-up log.
std::string engine_thread_summary();

}  // namespace tess
