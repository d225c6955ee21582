#!/bin/sh
# The start with a sound server that answers late: bench/late-server.sh [BINARY]
#
# Runs the real program (BINARY, $TONVISTA, or build/tonvista) on a private
# Xvfb display against the private sound servers of $SERVERS ("pulse
# pipewire" by default; scripts/test-services.sh under
# build/late-server-runtime, stopped whatever happens), $RUNS times each
# (5 by default) in three ways: the server running ("answers"), the server
# stopped with SIGSTOP until the main window is mapped ("stopped"), and on
# PulseAudio the server killed until then and started again ("absent").
# Prints per run the time from the launch to the mapped main window and
# from the server's answering again (SIGCONT sent, or the start answering
# pactl; for "answers", the window) to the program's record stream on the
# server. Goals: the window within 0.5 s of
# the launch, the recording within 0.5 s of the server's first answer
# (for "absent", the program's own retry timer comes first, 0.25 to 2 s).
# Polls every 5 ms; each figure is that late at most.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-${TONVISTA:-$root/build/tonvista}}
case "$binary" in /*) ;; *) binary="$PWD/$binary" ;; esac
runtime=${LATE_SERVER_RUNTIME:-$root/build/late-server-runtime}
servers=${SERVERS:-pulse pipewire}
runs=${RUNS:-5}

. "$root/bench/live-common.sh"
live_runtime
live_services late-server

control() { "$root/bench/server-control.sh" "$runtime" "$server" "$@" >/dev/null; }
# Milliseconds from $1 to now.
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.0f", 1000 * (b - a) }'; }
# Polls every 5 ms, 20 s at most, until the command succeeds.
poll() { poll_every 0.005 4000 "$@"; }

# One run: $1 the way. Prints the way and the two times.
one_run() {
    live_settings second.monitor 3 0
    case "$1" in
    stopped) control stop ;;
    absent) control kill ;;
    esac
    launched=$(now)
    "$binary" >"$runtime/program.log" 2>&1 &
    pid=$!
    started="$pid"
    poll visible_window --pid "$pid" --name '^Tonvista$' || { echo "$server $1: no window" >&2; exit 2; }
    window=$(since "$launched")
    case "$1" in
    stopped) control cont ;;
    absent) control start ;;
    esac
    answering=$(now)
    poll recording "$pid" || { echo "$server $1: no recording" >&2; cat "$runtime/program.log" >&2; exit 2; }
    printf '%-8s %-8s window %5s ms   recording %5s ms after the server answers\n' \
        "$server" "$1" "$window" "$(since "$answering")"
    kill "$pid"
    wait "$pid" || true
    started=
}

cpu_model
for server in $servers; do
    use_server "$server"
    ways="answers stopped"
    [ "$server" = pulse ] && ways="$ways absent"
    for way in $ways; do
        run=0
        while [ "$run" -lt "$runs" ]; do
            one_run "$way"
            run=$((run + 1))
        done
    done
done
