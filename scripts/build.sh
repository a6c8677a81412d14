#!/usr/bin/env bash
# Builds the interface and the application (release build in build/app). With --test-rig the
# application is built for the end-to-end rigs (their DevTools port, scripted dialog answers and
# update server taken at run time); without it, as it ships, never opening a debugging port.
# With --bench also the benchmarks (bench/), on the same core. With --no-debug-info the same code
# without debug information (a fifth less compiling; the test command's build, which reads no
# symbols).
set -euo pipefail
cd "$(dirname "$0")/.."
rig=OFF
bench=OFF
debug="-g"
targets=(tessarine)
for arg in "$@"; do
  case $arg in
    --test-rig) rig=ON ;;
    --bench) bench=ON targets+=(benchmarks) ;;
    --no-debug-info) debug="" ;;
    *) echo "build: unknown option $arg (known: --test-rig, --bench, --no-debug-info)" >&2; exit 2 ;;
  esac
done
(cd frontend && npm run build --silent)
# Given each time, as CMake's own default for the build type is, so that the tree's cache never
# keeps a choice from an earlier build.
debug_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $debug -DNDEBUG"
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $debug -DNDEBUG")
cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARINE_BUILD_TESTS=OFF \
  -DTESSARINE_TEST_RIG=$rig -DTESSARINE_BUILD_BENCH=$bench "${debug_flags[@]}" >/dev/null
ninja -C build/app "${targets[@]}"
