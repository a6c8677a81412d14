#!/usr/bin/env bash
# Builds the interface and the application (release build in build/app). With --test-rig the
# application is built for the end-to-end rigs (their DevTools port, scripted dialog answers and
# update server taken at run time); without it, as it ships, never opening a debugging port.
# With --bench also the benchmarks (bench/), on the same core.
set -euo pipefail
cd "$(dirname "$0")/.."
rig=OFF
bench=OFF
targets=(tessarine)
for arg in "$@"; do
  case $arg in
    --test-rig) rig=ON ;;
    --bench) bench=ON targets+=(benchmarks) ;;
    *) echo "build: unknown option $arg (known: --test-rig, --bench)" >&2; exit 2 ;;
  esac
done
(cd frontend && npm run build --silent)
cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARINE_BUILD_TESTS=OFF \
  -DTESSARINE_TEST_RIG=$rig -DTESSARINE_BUILD_BENCH=$bench >/dev/null
ninja -C build/app "${targets[@]}"
