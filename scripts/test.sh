#!/usr/bin/env bash
# Sets up what is missing, builds everything and runs every test: the core suites under
# AddressSanitizer and UndefinedBehaviorSanitizer, the interface's unit tests, and the
# end-to-end test of the real application under a virtual display.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
jobs=$(nproc)

echo "== layers (no include loop between the modules of src/)"
python3 scripts/check_layers.py

echo "== interface unit tests"
(cd frontend && npm test --silent)

echo "== core tests (sanitizers)"
# The benchmarks are built with the tests, not run: they call the code the tests call, and a
# benchmark that no longer builds would be found only when someone next measures.
cmake -S . -B build/san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSARINE_SANITIZE=ON \
  -DTESSARINE_BUILD_APP=OFF -DTESSARINE_BUILD_BENCH=ON >/dev/null
ninja -C build/san -j"$jobs"
# A private session bus with an unlocked keyring serves the Secret Service tests; a private
# PulseAudio daemon serves the audio tests.
export HOME_FOR_TESTS=$(mktemp -d)
source scripts/pulse_rig.sh
pulse_rig_start
trap 'pulse_rig_stop; rm -rf "$HOME_FOR_TESTS"' EXIT
dbus-run-session -- bash -c '
  set -e
  export HOME="$HOME_FOR_TESTS" XDG_RUNTIME_DIR="$HOME_FOR_TESTS/run"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  echo pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  cd build/san
  # The speech engine already spreads each decode over the cores, and its threads wait by
  # spinning: those tests run two at a time after the rest, so they never starve each other.
  # The notes engine tests share the machine with the model server the same way.
  # The tests on the sound server share its one microphone: they run one at a time, last.
  speech="^(ChunkGates|EngineChoiceTest|LiveTranscription|SpeechModelDownload|TranscriptionJobs|SileroDetection|WhisperModel|NoteEngineTest)\.|/(LiveSession|SpeechModel)\."
  ctest --output-on-failure -j"'"$jobs"'" --timeout 900 -E "^PulseCapture|$speech"
  ctest --output-on-failure -j2 --timeout 1800 -R "$speech"
  ctest --output-on-failure -j1 --timeout 900 -R "^PulseCapture"
'

echo "== the readers' fuzzing harnesses, a short run of each"
bash scripts/fuzz.sh 20

echo "== application and end-to-end test"
bash scripts/build.sh --test-rig >/dev/null
node tests/e2e/run.mjs
