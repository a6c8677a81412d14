#!/usr/bin/env bash
# Builds the interface and the application (release build in build/app).
set -euo pipefail
cd "$(dirname "$0")/.."
(cd frontend && npm run build --silent)
cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARINE_BUILD_TESTS=OFF >/dev/null
ninja -C build/app tessarine
