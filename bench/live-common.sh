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

# The program's settings: DEVICE SPAN PLOT-TYPE [GRID MARKER], with "Every
# spectrum" on and a Hann window; grid and marker (1 on, 0 off) are off
# unless given.
live_settings() {
    mkdir -p "$XDG_CONFIG_HOME/Tonvista"
    cat >"$XDG_CONFIG_HOME/Tonvista/Tonvista.conf" <<EOF
[General]
bandWidth=$2
centerFreq=0
gridSwitch=${4:-0}
updateSpeed=1
markerOut=${5:-0}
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

ticks=$(getconf CLK_TCK)
now() { date +%s.%N; }
# utime + stime, in clock ticks, of the processes given together; a thread
# is given as PID/task/TID
cpu_ticks() {
    for pid; do sed 's/.*) //' "/proc/$pid/stat"; done | awk '{ t += $12 + $13 } END { print t }'
}
# share of one core, in %, of the ticks from $1 to $2 over the seconds from $3 to $4
share() { awk -v a="$1" -v b="$2" -v t0="$3" -v t1="$4" -v hz="$ticks" 'BEGIN { printf "%.2f", 100 * (b - a) / hz / (t1 - t0) }'; }

# The threads of process $1 besides the main one that are named $2.
threads_named() {
    for task in /proc/"$1"/task/*; do
        tid=${task##*/}
        if [ "$tid" != "$1" ] && [ "$(cat "$task/comm")" = "$2" ]; then
            echo "$tid"
        fi
    done | paste -sd' ' -
}
# The spectrum pass thread: "tonvista-pass", or in builds that did not name
# their threads, the one thread besides the main thread that carries the
# program's own name.
pass_thread() {
    named=$(threads_named "$1" tonvista-pass)
    echo "${named:-$(threads_named "$1" "$(cat "/proc/$1/comm")")}"
}
switches() { awk '/^voluntary_ctxt_switches:/ { print $2 }' "/proc/$1/task/$2/status"; }

# Whether the server has a record stream of process $1.
recording() { pactl list source-outputs | grep -q "application.process.id = \"$1\""; }

# Polls every $1 seconds, at most $2 times, until the command after them
# succeeds.
poll_every() {
    poll_interval=$1
    poll_most=$2
    shift 2
    tries=0
    until "$@" >/dev/null 2>&1; do
        tries=$((tries + 1))
        [ "$tries" -le "$poll_most" ] || return 1
        sleep "$poll_interval"
    done
}
# Polls (10 s at most) until the command succeeds.
wait_for() { poll_every 0.05 200 "$@"; }
# The first visible window that xdotool search finds with the arguments
# given (--pid PID, --class NAME), once it is mapped, in $window.
visible_window() {
    window=$(xdotool search --onlyvisible "$@" 2>/dev/null | head -1)
    [ -n "$window" ]
}
wait_for_window() { wait_for visible_window "$@"; }
