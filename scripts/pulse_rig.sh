#!/usr/bin/env bash
# A private PulseAudio daemon for the audio tests, sourced by the test commands:
#   source scripts/pulse_rig.sh && pulse_rig_start   ...   pulse_rig_stop
# It has a null sink `micfeed` whose monitor is remapped into the default source (a real,
# non-monitor microphone, "Rig Microphone") and a null sink `speakers` as the default sink.
# Clients find it through PULSE_SERVER; TESSARINE_TEST_PULSE=1 tells the tests it is there.
pulse_rig_start() {
  PULSE_RIG_DIR=$(mktemp -d)
  mkdir -p "$PULSE_RIG_DIR/run" "$PULSE_RIG_DIR/home"
  chmod 700 "$PULSE_RIG_DIR/run"
  local sock="$PULSE_RIG_DIR/run/native"
  env HOME="$PULSE_RIG_DIR/home" XDG_RUNTIME_DIR="$PULSE_RIG_DIR/run" \
    pulseaudio -D --exit-idle-time=-1 -n --use-pid-file=yes \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$sock" \
    --load="module-null-sink sink_name=micfeed sink_properties=device.description=MicFeed" \
    --load="module-null-sink sink_name=speakers sink_properties=device.description=Speakers" \
    >"$PULSE_RIG_DIR/daemon.log" 2>&1
  export PULSE_SERVER="unix:$sock"
  local i
  for i in $(seq 1 50); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  pactl load-module module-remap-source source_name=rigmic master=micfeed.monitor \
    source_properties=device.description=RigMicrophone >/dev/null
  pactl set-default-source rigmic
  pactl set-default-sink speakers
  export PULSE_RIG_DIR TESSARINE_TEST_PULSE=1
}

pulse_rig_stop() {
  [ -n "${PULSE_RIG_DIR:-}" ] || return 0
  env HOME="$PULSE_RIG_DIR/home" XDG_RUNTIME_DIR="$PULSE_RIG_DIR/run" pulseaudio --kill \
    >/dev/null 2>&1 || true
  rm -rf "$PULSE_RIG_DIR"
  unset PULSE_SERVER PULSE_RIG_DIR TESSARINE_TEST_PULSE
}
