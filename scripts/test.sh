#!/usr/bin/env bash
# Sets up what is missing, builds everything and runs every test: the core suites under
# AddressSanitizer and UndefinedBehaviorSanitizer, the interface's unit tests, and the
# end-to-end test of the real application under a virtual display.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Each step prints its wall time as it ends; the run ends with every step's time and the total,
# a failed run too (then up to the step that failed, which is named).
step_times=()
current_step=""
run_start=$SECONDS
step() {
  local name=$1
  shift
  current_step=$name
  echo "== $name"
  local start=$SECONDS
  "$@"
  local took=$((SECONDS - start))
  step_times+=("$(printf '%6ss  %s' "$took" "$name")")
  echo "== $name: ${took}s"
  current_step=""
}
# A step that waits mostly on real time (the sound server's clock) leaves the processors idle:
# `start_beside` starts another step at the lowest priority, to take up what the steps after it
# leave, until `join_beside` waits for it. Its output is shown when it is joined, and its failure
# fails the run there.
beside_pid=""
start_beside() {
  beside_name=$1
  shift
  beside_log=$(mktemp)
  beside_start=$SECONDS
  echo "== $beside_name (beside the next steps, at the lowest priority)"
  # A group of its own, so that a failure elsewhere stops the whole of it.
  setsid nice -n 19 "$@" >"$beside_log" 2>&1 &
  beside_pid=$!
}
join_beside() {
  current_step=$beside_name
  local rc=0
  wait "$beside_pid" || rc=$?
  beside_pid=""
  cat "$beside_log"
  rm -f "$beside_log"
  [ "$rc" -eq 0 ] || exit "$rc"
  local took=$((SECONDS - beside_start))
  step_times+=("$(printf '%6ss  %s (beside the steps before)' "$took" "$beside_name")")
  echo "== $beside_name: ${took}s"
  current_step=""
}
finish() {
  local rc=$?
  if [ -n "$beside_pid" ]; then
    kill -TERM -- "-$beside_pid" 2>/dev/null || true
    [ -z "$current_step" ] && current_step=$beside_name
  fi
  [ -n "${PULSE_RIG_DIR:-}" ] && pulse_rig_stop
  [ -n "${HOME_FOR_TESTS:-}" ] && rm -rf "$HOME_FOR_TESTS"
  echo "== step times"
  [ ${#step_times[@]} -gt 0 ] && printf '%s\n' "${step_times[@]}"
  [ -n "$current_step" ] && echo "  FAILED  $current_step (exit $rc)"
  printf '%6ss  total on %s processors\n' $((SECONDS - run_start)) "$jobs"
  return $rc
}
trap finish EXIT
# A run stopped from outside ends as such, with its times.
trap 'exit 130' INT
trap 'exit 143' TERM

step "set-up" bash scripts/setup.sh --tests
step "house rules (layers, private headers, threads, log targets)" python3 scripts/check_layers.py
step "interface unit tests" bash -c 'cd frontend && npm test --silent'

# One clang tree builds the core suites, the fuzzing harnesses and the benchmarks, under the
# sanitizers: clang compiles it in about two thirds of GCC's time, and the harnesses need it
# anyway. The benchmarks are built, not run: they call the code the tests call, and a benchmark
# that no longer builds would be found only when someone next measures (they are measured in the
# release tree, `scripts/build.sh --bench`). A tree left by another compiler is built anew.
# Its debug information is line tables only: what the sanitizers' reports read (file and line of
# each frame, inlined ones too), at less compiling and linking than full debug information.
core_build() {
  if [ -f build/san/CMakeCache.txt ] &&
    ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-19$' build/san/CMakeCache.txt; then
    rm -rf build/san
  fi
  cmake -S . -B build/san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARINE_SANITIZE=ON \
    -DTESSARINE_FUZZ=ON -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DTESSARINE_BUILD_APP=OFF -DTESSARINE_BUILD_BENCH=ON -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only \
    -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only >/dev/null
  ninja -C build/san -j"$jobs"
}
step "core, fuzzing and benchmarks build (sanitizers)" core_build

# A private session bus with an unlocked keyring serves the Secret Service tests; a private
# PulseAudio daemon serves the audio tests.
HOME_FOR_TESTS=$(mktemp -d)
export HOME_FOR_TESTS
source scripts/pulse_rig.sh
pulse_rig_start
# ctest in build/san with the given arguments, on that bus, with the test home.
core_ctest() {
  dbus-run-session -- bash -c '
    set -e
    export HOME="$HOME_FOR_TESTS" XDG_RUNTIME_DIR="$HOME_FOR_TESTS/run"
    mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    echo pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
    cd build/san
    exec ctest --output-on-failure "$@"
  ' core_ctest "$@"
}
# The speech engine already spreads each decode over the cores, and its threads wait by
# spinning: those tests run two at a time after the rest, so they never starve each other, and
# each takes fewer threads than half the processors, so together they leave one free.
# The notes engine tests share the machine with the model server the same way.
# The tests on the sound server share its one microphone: they run one at a time, last.
# Which suites are which is their ctest label (`core`, `engine`, `sound`), set in CMakeLists.txt.
engine_threads=$(((jobs - 1) / 2))
[ "$engine_threads" -ge 1 ] || engine_threads=1
step "core tests" core_ctest -j"$jobs" --timeout 900 -L '^core$'
engine_ctest() { TESSARINE_ENGINE_THREADS=$engine_threads core_ctest "$@"; }
step "engine tests ($engine_threads threads each)" engine_ctest -j2 --timeout 1800 -L '^engine$'
step "fuzzing harnesses (20 s run each)" env TESSARINE_FUZZ_TREE=build/san bash scripts/fuzz.sh 20

# The application's build takes the processors the sound-server tests leave while they play and
# record. (Beside the core tests it took more from them than it gained: the speech engine's
# threads wait on each other, so a test's decode slowed past its quit bound on 2 cores.)
start_beside "application build" bash scripts/build.sh --test-rig --no-debug-info
step "sound-server tests" core_ctest -j1 --timeout 900 -L '^sound$'
join_beside
step "end-to-end" node tests/e2e/run.mjs
