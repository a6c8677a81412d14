#!/usr/bin/env bash
# Writes the interface's typed client (frontend/src/api/commands.ts) from the back end's command
# table, where every command declares its arguments and its answer. Run it after changing a
# declaration; the core tests fail while the two differ.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/san}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARINE_BUILD_APP=OFF \
    -DTESSARINE_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build" tessarine-contract >/dev/null
"$build/tessarine-contract" > frontend/src/api/commands.ts.new
mv frontend/src/api/commands.ts.new frontend/src/api/commands.ts
echo "contract: wrote frontend/src/api/commands.ts"
