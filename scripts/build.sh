#!/usr/bin/env bash
# Builds the interface and the application (release build in build/app). With --test-rig the
# build honours the end-to-end rig's variables (its DevTools port, scripted dialog answers); a
# build without it never opens a debugging port, whatever the environment says.
set -euo pipefail
cd "$(dirname "$0")/.."
test_rig=OFF
if [ "${1:-}" = "--test-rig" ]; then test_rig=ON; fi
(cd frontend && npm run build --silent)
cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARINE_BUILD_TESTS=OFF \
  -DTESSARINE_TEST_RIG="$test_rig" >/dev/null
ninja -C build/app tessarine
