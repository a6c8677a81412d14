#!/usr/bin/env bash
# Sets up what is missing, builds, and starts Tessarine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<'MSG'
Tessarine is a desktop application and needs a display, but none was found
(neither DISPLAY nor WAYLAND_DISPLAY is set).
- On a desktop, run this command from a terminal inside your graphical session.
- Over SSH, connect with X forwarding (ssh -X) and run it again.
- On a machine without a screen, run it under a virtual display:
    xvfb-run -a scripts/start.sh
MSG
  exit 1
fi
# Chromium's sandbox cannot start for the root user; only then is it turned off.
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
exec build/app/tessarine "$@"
