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

// The in-process engines' OpenMP threads sleep while they wait for each other instead of
// spinning, so that one that loses its core to another program does not keep the others busy.
// The OpenMP runtime reads its wait policy once, as it is loaded, before `main` runs: a start
// without a policy of its own sets OMP_WAIT_POLICY=PASSIVE and starts the program again in
// place (the same process, the same arguments). Returns when a policy was already given, or
// when the program could not be started again (it then runs on with the runtime's default).
void restart_with_passive_engine_wait(char** argv);

}  // namespace tess
