#!/bin/sh
# Starts the services the tests use, with every runtime path under the folder
# given ($1): a private PulseAudio server with a null sink "tone" (float32,
# 44100 Hz, stereo) playing a 1 kHz sine, a second null sink "second", and
# an Xvfb display. Prints the environment the tests need as shell
# assignments; scripts/stop-test-services.sh "$1" stops everything.
set -eu
runtime="$1"
mkdir -p "$runtime/xdg" "$runtime/pulse-state" "$runtime/home"
chmod 700 "$runtime/xdg"

export HOME="$runtime/home"
export XDG_RUNTIME_DIR="$runtime/xdg"
export PULSE_RUNTIME_PATH="$runtime/xdg/pulse"
export PULSE_STATE_PATH="$runtime/pulse-state"
export PULSE_CLIENTCONFIG="$runtime/client.conf"
export PULSE_SERVER="unix:$runtime/xdg/pulse/native"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/no-bus"
printf 'autospawn = no\n' >"$PULSE_CLIENTCONFIG"

pulseaudio -n --daemonize=no --fail=yes --exit-idle-time=-1 --disallow-exit \
    --use-pid-file=no --log-target="file:$runtime/pulseaudio.log" \
    -L "module-native-protocol-unix socket=$runtime/xdg/pulse/native auth-anonymous=1" \
    -L "module-null-sink sink_name=tone format=float32le rate=44100 channels=2" \
    -L "module-null-sink sink_name=second format=float32le rate=44100 channels=2" \
    >/dev/null 2>&1 &
echo $! >"$runtime/pulseaudio.pid"

tries=0
until pactl info >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
        echo "test-services: PulseAudio did not start; see $runtime/pulseaudio.log" >&2
        exit 1
    fi
    sleep 0.05
done

# The live tone, pinned to its sink so that a change of default sink cannot
# move it.
pactl load-module module-sine sink=tone frequency=1000 >/dev/null
for input in $(pactl list short sink-inputs | cut -f1); do
    pactl move-sink-input "$input" tone
done
# A recorder attached once switches the null sink to 10 ms blocks, so that a
# new client gets data at once.
parec -d tone.monitor --latency-msec=10 >/dev/null 2>&1 &
echo $! >"$runtime/parec.pid"

display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
    display=$((display + 1))
done
Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp -noreset >"$runtime/xvfb.log" 2>&1 &
echo $! >"$runtime/xvfb.pid"
tries=0
until xdpyinfo -display ":$display" >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
        echo "test-services: Xvfb did not start; see $runtime/xvfb.log" >&2
        exit 1
    fi
    sleep 0.05
done

cat <<ENV
export HOME='$HOME'
export XDG_RUNTIME_DIR='$XDG_RUNTIME_DIR'
export PULSE_RUNTIME_PATH='$PULSE_RUNTIME_PATH'
export PULSE_STATE_PATH='$PULSE_STATE_PATH'
export PULSE_CLIENTCONFIG='$PULSE_CLIENTCONFIG'
export PULSE_SERVER='$PULSE_SERVER'
export DBUS_SESSION_BUS_ADDRESS='$DBUS_SESSION_BUS_ADDRESS'
export TONVISTA_TEST_DISPLAY=':$display'
ENV
