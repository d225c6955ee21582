# shellcheck shell=sh disable=SC2154 # root, runtime, servers, binary: the caller's
# Shared by the scripts that measure the live program, sourced with $root
# (the source tree) and $runtime (a folder of their own) set.

# The process the script has running, ended whatever happens.
started=

live_cleanup() {
    for pid in $started; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    "$root/scripts/stop-test-services.sh" "$runtime"
}

# An empty $runtime; from now on the services and the started process end
# with the script.
live_runtime() {
    trap live_cleanup EXIT
    trap 'exit 2' INT TERM HUP
    # A run interrupted before its clean-up may have left services behind.
    "$root/scripts/stop-test-services.sh" "$runtime"
    rm -rf "$runtime"
    mkdir -p "$runtime"
}

# The measuring program $1 (a target of the build folder of $binary, beside
# it), brought up to date with that folder's code; prints its path. With
# $2 set (the caller's override variable), that program is used as it is.
live_program() {
    if [ -n "${2:-}" ]; then
        echo "$2"
        return
    fi
    build=$(dirname "$binary")
    cmake --build "$build" --target "$1" >"$runtime/$1-build.log" 2>&1 || {
        cat "$runtime/$1-build.log" >&2
        echo "could not build $1 in $build" >&2
        exit 2
    }
    echo "$build/$1"
}

# Starts a display and the servers of $servers (pulse, pipewire) and
# exports what the programs need. The PulseAudio server runs without the
# keeper recorder, which would set the sinks' pace for every client, unless
# $keeper is yes. $1 names the script in messages.
live_services() {
    services=display
    for server in $servers; do
        case "$server" in
        pulse) services="audio $services" ;;
        pipewire) services="pipewire $services" ;;
        *) echo "$1: unknown server $server (pulse or pipewire)" >&2; exit 2 ;;
        esac
    done
    # shellcheck disable=SC2086 # one word per service
    TONVISTA_KEEPER=${keeper:-no} "$root/scripts/test-services.sh" "$runtime" $services >"$runtime/env"
    . "$runtime/env"
    pulse_address=${PULSE_SERVER:-}
    export DISPLAY="$TONVISTA_TEST_DISPLAY" QT_QPA_PLATFORM=xcb
    export XDG_RUNTIME_DIR="$runtime/xdg"
    # No session bus: a client looking for one stalls for a second.
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/no-bus"
    export XDG_CONFIG_HOME="$runtime/config"
}

# The clients from now on talk to server $1 (pulse or pipewire).
use_server() {
    if [ "$1" = pulse ]; then
        export PULSE_SERVER="$pulse_address"
    else
        export PULSE_SERVER="$TONVISTA_PIPEWIRE_SERVER"
    fi
}

# The program's settings: DEVICE SPAN PLOT-TYPE, with "Every spectrum" on
# and a Hann window.
live_settings() {
    mkdir -p "$XDG_CONFIG_HOME/Tonvista"
    cat >"$XDG_CONFIG_HOME/Tonvista/Tonvista.conf" <<EOF
[General]
bandWidth=$2
centerFreq=0
gridSwitch=0
updateSpeed=1
markerOut=0
fftChann=0
audioChannel=0
audioDeviceName=$1
plotType=$3
windowF=1
EOF
}

cpu_model() {
    cores="$(nproc --all) cores"
    [ "$(nproc)" = "$(nproc --all)" ] || cores="$cores, this run on $(nproc) of them"
    echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $cores"
}
