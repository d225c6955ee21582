#!/bin/sh
# Starts private services with every runtime path under the folder given
# ($1): with "audio" or no second argument, a PulseAudio server with a null
# sink "tone" (float32, 44100 Hz, stereo) playing a 1 kHz sine and a second
# null sink "second"; with "display" or no second argument, an Xvfb display.
# Prints the environment the programs need as shell assignments;
# scripts/stop-test-services.sh "$1" stops everything.
set -eu
runtime="$1"
what="${2:-all}"
mkdir -p "$runtime/xdg" "$runtime/pulse-state" "$runtime/home"
chmod 700 "$runtime/xdg"

# Polls (5 s at most) until the command succeeds.
wait_for() {
    tries=0
    until "$@" >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -le 100 ] || return 1
        sleep 0.05
    done
}

start_audio() {
    export PULSE_RUNTIME_PATH="$runtime/xdg/pulse"
    export PULSE_STATE_PATH="$runtime/pulse-state"
    export PULSE_CLIENTCONFIG="$runtime/client.conf"
    export PULSE_SERVER="unix:$runtime/xdg/pulse/native"
    printf 'autospawn = no\n' >"$PULSE_CLIENTCONFIG"
    HOME="$runtime/home" XDG_RUNTIME_DIR="$runtime/xdg" \
    pulseaudio -n --daemonize=no --fail=yes --exit-idle-time=-1 --disallow-exit \
        --use-pid-file=no --log-target="file:$runtime/pulseaudio.log" \
        -L "module-native-protocol-unix socket=$runtime/xdg/pulse/native auth-anonymous=1" \
        -L "module-null-sink sink_name=tone format=float32le rate=44100 channels=2 sink_properties=device.description=Tone" \
        -L "module-null-sink sink_name=second format=float32le rate=44100 channels=2 sink_properties=device.description=Second" \
        >/dev/null 2>&1 &
    echo $! >"$runtime/pulseaudio.pid"
    if ! wait_for pactl info; then
        echo "test-services: PulseAudio did not start; see $runtime/pulseaudio.log" >&2
        exit 1
    fi
    # The live tone, pinned to its sink so that a change of default sink
    # cannot move it.
    pactl load-module module-sine sink=tone frequency=1000 >/dev/null
    for input in $(pactl list short sink-inputs | cut -f1); do
        pactl move-sink-input "$input" tone
    done
    # A recorder attached once switches the null sink to 10 ms blocks, so
    # that a new client gets data at once.
    parec -d tone.monitor --latency-msec=10 >/dev/null 2>&1 &
    echo $! >"$runtime/parec.pid"
    cat <<ENV
export PULSE_RUNTIME_PATH='$PULSE_RUNTIME_PATH'
export PULSE_STATE_PATH='$PULSE_STATE_PATH'
export PULSE_CLIENTCONFIG='$PULSE_CLIENTCONFIG'
export PULSE_SERVER='$PULSE_SERVER'
ENV
}

start_display() {
    display=99
    while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
        display=$((display + 1))
    done
    Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp -noreset >"$runtime/xvfb.log" 2>&1 &
    echo $! >"$runtime/xvfb.pid"
    if ! wait_for xdpyinfo -display ":$display"; then
        echo "test-services: Xvfb did not start; see $runtime/xvfb.log" >&2
        exit 1
    fi
    echo "export TONVISTA_TEST_DISPLAY=':$display'"
}

case "$what" in
audio) start_audio ;;
display) start_display ;;
*)
    start_audio
    start_display
    ;;
esac
