#!/bin/sh
# Starts private services with every runtime path under the folder given
# ($1), those named after it ("audio display" when none is):
#  - audio: a PulseAudio server with a null sink "tone" (float32, 44100 Hz,
#    stereo) playing a 1 kHz sine and a second null sink "second";
#  - pipewire: the same two sinks and tone on PipeWire (its own session bus,
#    pipewire, wireplumber and pipewire-pulse, under $1/pipewire), whose
#    address goes to TONVISTA_PIPEWIRE_SERVER;
#  - display: an Xvfb display, the first free one from
#    :$TONVISTA_FIRST_DISPLAY (99 by default).
# On both servers "tone.monitor" is the default source. With
# TONVISTA_KEEPER=no the PulseAudio server gets no recorder of its own
# (see below): what the live-cost measurements need.
# Prints the environment the programs need as shell assignments;
# scripts/stop-test-services.sh "$1" stops everything.
set -eu
runtime="$1"
shift
[ "$#" -gt 0 ] || set -- audio display
mkdir -p "$runtime/xdg" "$runtime/pulse-state" "$runtime/home"
chmod 700 "$runtime/xdg"

# Polls every 50 ms, at most $1 times, until the command after it succeeds.
wait_up_to() {
    most=$1
    shift
    tries=0
    until "$@" >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -le "$most" ] || return 1
        sleep 0.05
    done
}
# Polls (5 s at most) until the command succeeds.
wait_for() { wait_up_to 100 "$@"; }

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
    pactl set-default-source tone.monitor
    # A recorder attached once switches the null sink to 10 ms blocks, so
    # that a new client gets data at once; it also sets that pace for every
    # client, which hides what a longer fragment saves.
    if [ "${TONVISTA_KEEPER:-yes}" != no ]; then
        parec -d tone.monitor --latency-msec=10 >/dev/null 2>&1 &
        echo $! >"$runtime/parec.pid"
    fi
    cat <<ENV
export PULSE_RUNTIME_PATH='$PULSE_RUNTIME_PATH'
export PULSE_STATE_PATH='$PULSE_STATE_PATH'
export PULSE_CLIENTCONFIG='$PULSE_CLIENTCONFIG'
export PULSE_SERVER='$PULSE_SERVER'
ENV
}

# PipeWire as most desktops run it, serving the same clients through
# pipewire-pulse. WirePlumber links no stream without a session bus, hence a
# private dbus-daemon first. It has no module-sine: a sox tone plays into the
# sink through paplay.
start_pipewire() {
    pw="$runtime/pipewire"
    mkdir -p "$pw/xdg" "$pw/home"
    chmod 700 "$pw/xdg"
    server="unix:$pw/xdg/pulse/native"
    pw_pactl() { PULSE_SERVER="$server" pactl "$@"; }
    dbus-daemon --session --address="unix:path=$pw/bus" --nofork --nopidfile >"$pw/dbus.log" 2>&1 &
    echo $! >"$runtime/pw-dbus.pid"
    wait_for test -S "$pw/bus"
    # The PulseAudio paths above would move pipewire-pulse's socket there.
    for daemon in pipewire wireplumber pipewire-pulse; do
        env -u PULSE_RUNTIME_PATH -u PULSE_STATE_PATH -u PULSE_SERVER \
            HOME="$pw/home" XDG_RUNTIME_DIR="$pw/xdg" DBUS_SESSION_BUS_ADDRESS="unix:path=$pw/bus" \
            "$daemon" >"$pw/$daemon.log" 2>&1 &
        echo $! >"$runtime/pw-$daemon.pid"
    done
    if ! wait_for pw_pactl info; then
        echo "test-services: PipeWire did not start; see $pw/*.log" >&2
        exit 1
    fi
    pw_pactl load-module module-null-sink sink_name=tone format=float32le rate=44100 channels=2 \
        sink_properties=device.description=Tone >/dev/null
    pw_pactl load-module module-null-sink sink_name=second format=float32le rate=44100 channels=2 \
        sink_properties=device.description=Second >/dev/null
    wait_for pw_pactl get-source-volume second.monitor
    # Until WirePlumber has published its default-nodes metadata these answer
    # "Not supported": with every core busy that came more than 5 s after
    # the sinks (60 s at most).
    if ! wait_up_to 1200 pw_pactl set-default-sink tone || ! wait_for pw_pactl set-default-source tone.monitor; then
        echo "test-services: PipeWire took no default sink and source; see $pw/*.log" >&2
        exit 1
    fi
    # paplay's pid is the pipeline's; sox ends on the broken pipe.
    sox -n -t raw -r 44100 -c 2 -e floating-point -b 32 - synth 1000000 sine 1000 2>/dev/null |
        PULSE_SERVER="$server" paplay --raw --format=float32le --rate=44100 --channels=2 -d tone \
            >/dev/null 2>&1 &
    echo $! >"$runtime/pw-tone.pid"
    echo "export TONVISTA_PIPEWIRE_SERVER='$server'"
}

start_display() {
    display=${TONVISTA_FIRST_DISPLAY:-99}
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

for service in "$@"; do
    case "$service" in
    audio) start_audio ;;
    pipewire) start_pipewire ;;
    display) start_display ;;
    *)
        echo "test-services: unknown service $service" >&2
        exit 1
        ;;
    esac
done
