#!/usr/bin/env bash
# Builds the readers' libFuzzer harnesses (tests/fuzz) with clang and runs each one for a short
# while over its seed corpus: a smoke run that catches a reader's crash, hang or leak coming
# back. Usage: scripts/fuzz.sh [seconds per harness, default 20] [harness names...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
jobs=$(nproc)

# TESSARINE_FUZZ_TREE names a clang tree configured with -DTESSARINE_FUZZ=ON beside the sanitizer
# suites (the test command's build/san), whose harnesses are then built there; without it they
# are built in build/fuzz, a tree of their own.
tree=${TESSARINE_FUZZ_TREE:-}
if [ -z "$tree" ]; then
  tree=build/fuzz
  # Debian 12's default clang (14) cannot use the standard library's std::expected; 19 can.
  cxx=${TESSARINE_FUZZ_CXX:-clang++-19}
  cc=${cxx/clang++/clang}
  if ! command -v "$cxx" >/dev/null; then
    echo "fuzz: installing $cxx and its libFuzzer runtime"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends \
      "${cxx/clang++/clang}" "libclang-rt-${cxx#clang++-}-dev" "libomp-${cxx#clang++-}-dev"
  fi
  cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DTESSARINE_FUZZ=ON \
    -DTESSARINE_BUILD_APP=OFF -DTESSARINE_BUILD_TESTS=OFF -DTESSARINE_BUILD_BENCH=OFF >/dev/null
elif ! grep -q '^TESSARINE_FUZZ:BOOL=ON$' "$tree/CMakeCache.txt" 2>/dev/null; then
  echo "fuzz: $tree is not a tree configured with -DTESSARINE_FUZZ=ON" >&2
  exit 2
fi
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in tests/fuzz/fuzz_*.cpp; do names+=("$(basename "$src" .cpp)"); done
fi
ninja -C "$tree" -j"$jobs" "${names[@]}"

# The seeds stay as they are in the tree; what a run finds goes to a scratch corpus. The
# harnesses run side by side, one a processor, each for the whole time given.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fuzz_one() {
  local name=$1 rc=0
  local seeds="tests/fuzz/seeds/${name#fuzz_}" corpus="$work/$name"
  mkdir -p "$corpus"
  # The XML reader's faults lie in documents of megabytes (an element with 100,000 attributes
  # is some 2 MB); the other readers find theirs in small inputs, where the fuzzer is fastest.
  local max_len=262144
  if [ "$name" = fuzz_ccda ]; then max_len=$((4 << 20)); fi
  # The PDF library frees large page buffers on every document; the sanitizer holds freed memory
  # back (256 MB by default) to catch late uses, which alone takes the harness past 600 MB. A
  # smaller hold keeps it flat; the application reads each PDF in a child of its own anyway.
  local asan_options=$ASAN_OPTIONS
  if [ "$name" = fuzz_pdf_text ]; then asan_options="$ASAN_OPTIONS:quarantine_size_mb=16"; fi
  ASAN_OPTIONS=$asan_options "$tree/$name" -max_total_time="$seconds" -timeout=25 \
    -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$work/$name-" \
    "$corpus" "$seeds" 2>"$work/$name.log" || rc=$?
  echo "$rc" >"$work/$name.rc"
}
echo "== fuzz ${names[*]} (${seconds}s each, $jobs at a time; the XML reader's inputs up to 4 MiB)"
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$name" &
done
wait
failed=0
for name in "${names[@]}"; do
  rc=$(cat "$work/$name.rc" 2>/dev/null || echo "no exit status")
  if [ "$rc" != 0 ]; then
    tail -60 "$work/$name.log" >&2
    echo "fuzz: $name found a fault (exit $rc)" >&2
    failed=1
    continue
  fi
  echo "$name: $(grep -E '^stat::number_of_executed_units' "$work/$name.log" || echo 'no stats')"
done
exit $failed
