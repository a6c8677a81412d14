#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and run Tessarine; with --tests also
# what its tests use. Idempotent: when everything is present it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

# --part system|interface|engines runs one part alone (scripts/start.sh times each); without it,
# all three in that order.
with_tests=0
part=all
while [ $# -gt 0 ]; do
  case $1 in
    --tests) with_tests=1 ;;
    --part)
      shift
      case ${1:-} in
        system | interface | engines) part=$1 ;;
        *) echo "setup: --part takes system, interface or engines" >&2; exit 2 ;;
      esac
      ;;
    *) echo "setup: unknown option $1 (known: --tests, --part)" >&2; exit 2 ;;
  esac
  shift
done

# What building the application and running it need.
PACKAGES=(
  g++ cmake ninja-build ccache pkg-config git
  libssl-dev nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev
  libarchive-dev libre2-dev libxml2-dev libpoppler-cpp-dev openssl
  libpulse-dev libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  libspeexdsp-dev
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin
  libsecret-1-dev libpam0g-dev libseccomp-dev
  libpam-modules fonts-dejavu-core nodejs npm
  python3 python3-venv python3-pip
)
# What the tests add: the test and benchmark libraries, the HTTP peers, a virtual display, a
# private session bus with a keyring, a private sound server, synthetic speech and its tools,
# the word processor that makes the note import's documents, and the clang whose libFuzzer the
# readers' fuzzing harnesses are built with (Debian 12's default clang cannot use std::expected).
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth dbus dbus-x11 gnome-keyring pulseaudio pulseaudio-utils espeak-ng sox poppler-utils
  libreoffice-writer-nogui
  clang-19 libclang-rt-19-dev libomp-19-dev
)
if [ $with_tests -eq 1 ]; then PACKAGES+=("${TEST_PACKAGES[@]}"); fi
BACKPORTS=(libsqlcipher-dev)

# The address of the mirror that serves the machine's "bookworm" suite, from apt's own sources
# (one-line "deb URI bookworm ..." entries or deb822 "URIs:" stanzas).
debian_mirror() {
  local uri
  uri=$(grep -hsE '^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?[a-z]+://[^[:space:]]+[[:space:]]+bookworm[[:space:]]' \
          /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        sed -E 's/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+).*/\2/' | head -n 1)
  if [ -z "$uri" ]; then
    uri=$(awk 'BEGIN{RS=""} /Suites:[^\n]*bookworm([[:space:]]|$)/ && !/Suites:[^\n]*security/ {
                 if (match($0, /URIs:[[:space:]]*[^[:space:]]+/)) {
                   u = substr($0, RSTART, RLENGTH); sub(/URIs:[[:space:]]*/, "", u); print u; exit } }' \
          /etc/apt/sources.list.d/*.sources 2>/dev/null)
  fi
  printf '%s' "$uri"
}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

setup_system() {
missing=()
for p in "${PACKAGES[@]}" "${BACKPORTS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js from the machine may come without Debian's package; only ask apt for it when absent.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [ "$p" = nodejs ] || [ "$p" = npm ] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    # The backports suite comes from the same mirror as the machine's own bookworm suite.
    mirror=$(debian_mirror)
    if [ -z "$mirror" ]; then
      echo "setup: cannot find the Debian mirror in apt's sources to add bookworm-backports" >&2
      exit 1
    fi
    echo "deb $mirror bookworm-backports main" | $SUDO tee /etc/apt/sources.list.d/bookworm-backports.list >/dev/null
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  normal=()
  for p in "${missing[@]}"; do
    case " ${BACKPORTS[*]} " in *" $p "*) ;; *) normal+=("$p") ;; esac
  done
  [ ${#normal[@]} -gt 0 ] && $SUDO apt-get install -y -q --no-install-recommends "${normal[@]}"
  for p in "${BACKPORTS[@]}"; do
    case " ${missing[*]} " in *" $p "*) $SUDO apt-get install -y -q --no-install-recommends -t bookworm-backports "$p" ;; esac
  done
fi

}

# The interface's packages.
setup_interface() {
  if [ -f frontend/package-lock.json ]; then
    local stamp=frontend/node_modules/.setup-stamp
    if [ ! -f "$stamp" ] || [ frontend/package-lock.json -nt "$stamp" ]; then
      (cd frontend && npm ci --no-audit --no-fund --no-update-notifier)
      touch "$stamp"
    fi
  fi
}

case $part in
  system) setup_system ;;
  interface) setup_interface ;;
  # The real engines and models (whisper.cpp, llama-server, speech, voice-activity and notes
  # models), built and converted once into the cache folder outside the clone.
  engines) bash scripts/engines.sh ;;
  all)
    setup_system
    setup_interface
    bash scripts/engines.sh
    ;;
esac
echo "setup: ready"
