#!/usr/bin/env bash
# Sets up what is missing, builds, and starts Tessarine. It says first what it will do and about
# how long; each step then prints one line with its time, and the tools' own output (package
# managers, engine builds, compilers) goes to a log file, shown in full when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

mkdir -p build
log=build/start.log
: >"$log"
run_start=$SECONDS

took() {
  local s=$1
  if [ "$s" -ge 60 ]; then printf '%dm %02ds' $((s / 60)) $((s % 60)); else printf '%ds' "$s"; fi
}

# step LABEL COMMAND...: runs the command with its output in the log, and prints one line.
step() {
  local label=$1 start=$SECONDS rc=0
  shift
  printf '  %-58s' "$label"
  echo "== $label" >>"$log"
  "$@" >>"$log" 2>&1 </dev/null || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "failed after $(took $((SECONDS - start)))"
    echo "---- $log ----"
    cat "$log"
    echo "----"
    echo "Tessarine: \"$label\" failed (exit $rc); what it printed is above and in $log." >&2
    exit "$rc"
  fi
  echo "$(took $((SECONDS - start)))"
}

first_run=0
[ -d "${TESSARINE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tessarine}/engines" ] || first_run=1
echo "Tessarine: installs what is missing, builds the engines, the interface and the application,"
echo "then opens the window."
if [ "$first_run" -eq 1 ]; then
  echo "This is a first run: it takes about a quarter of an hour on 2 cores (most of it building the"
  echo "notes engine) and downloads about 510 MB; later runs take a minute or two."
else
  echo "The engines are already built: this takes a minute or two (the interface is built again"
  echo "and the application linked with it)."
fi
echo "The tools' output goes to $log."

# The system packages keep the terminal as their input: apt-get may ask for the sudo password.
printf '  %-58s' "system packages (apt-get; may ask for the sudo password)"
sys_start=$SECONDS
echo "== system packages" >>"$log"
if ! bash scripts/setup.sh --part system >>"$log" 2>&1; then
  echo "failed"
  echo "---- $log ----"
  cat "$log"
  echo "----"
  echo "Tessarine: the system packages could not be installed; what apt-get printed is above." >&2
  exit 1
fi
echo "$(took $((SECONDS - sys_start)))"
step "interface packages (npm ci)" bash scripts/setup.sh --part interface
if [ "$first_run" -eq 1 ]; then
  step "engines and models (a first run: about 12 minutes)" bash scripts/setup.sh --part engines
else
  step "engines and models (checking their digests)" bash scripts/setup.sh --part engines
fi
step "interface and application build" bash scripts/build.sh

echo "Tessarine: ready in $(took $((SECONDS - run_start))); the steps' output is in $log."
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<'MSG'
Tessarine is built, but it is a desktop application and needs a display, and none was found
(neither DISPLAY nor WAYLAND_DISPLAY is set).
- On a desktop, run this command from a terminal inside your graphical session.
- Over SSH, connect with X forwarding (ssh -X) and run it again.
- On a machine without a screen, run it under a virtual display:
    xvfb-run -a scripts/start.sh
MSG
  exit 1
fi
echo "Starting the window."
# Chromium's sandbox cannot start for the root user; only then is it turned off.
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
exec build/app/tessarine "$@"
