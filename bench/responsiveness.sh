#!/bin/sh
# The GUI thread's responsiveness while the sound server misbehaves:
#   bench/responsiveness.sh [BINARY]
#
# Runs bench/responsiveness.cpp (the program on the PulseAudio device layer,
# built as main() builds it, capturing the tone's monitor with Absolute
# levels) on a private Xvfb display, once against each private sound server
# of $SERVERS ("pulse pipewire" by default; scripts/test-services.sh under
# build/responsiveness-runtime, with the keeper recorder as the tests have
# it, stopped whatever happens). Each run stops, kills and restarts its
# server, cycles a source, drags the volume slider and opens the device
# list, through bench/server-control.sh, and prints per scenario the worst
# lateness of a 10 ms timer on the GUI thread, its 99th percentile, the
# ticks and what was seen. Exits 1 when a worst lateness is above 20 ms, 2
# when a run failed, 3 when a run froze (its watchdog ended it); the logs
# are kept in build/responsiveness-runtime/SERVER.log.
#
# The measuring program is $TONVISTA_RESPONSIVENESS when set; otherwise the
# tonvista-responsiveness target of the build folder of BINARY (argument,
# $TONVISTA, or build/tonvista), built there first.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-${TONVISTA:-$root/build/tonvista}}
case "$binary" in /*) ;; *) binary="$PWD/$binary" ;; esac
runtime=${RESPONSIVENESS_RUNTIME:-$root/build/responsiveness-runtime}
servers=${SERVERS:-pulse pipewire}

. "$root/bench/live-common.sh"
live_runtime
program=$(live_program tonvista-responsiveness "${TONVISTA_RESPONSIVENESS:-}")
# shellcheck disable=SC2034 # read by live_services
keeper=${TONVISTA_KEEPER:-yes}
live_services responsiveness

cpu_model
status=0
for server in $servers; do
    use_server "$server"
    live_settings tone.monitor 3 1
    echo
    echo "$server: $(pactl info | sed -n 's/^Server Name: //p')"
    # The probe's own watchdog ends a frozen run; this bound is for a probe
    # that could not even start it.
    timeout 900 "$program" "$root/bench/server-control.sh $runtime $server" \
        >"$runtime/$server.table" 2>"$runtime/$server.log" &
    started=$!
    result=0
    wait "$started" || result=$?
    started=
    cat "$runtime/$server.table"
    [ "$result" -le 1 ] || echo "responsiveness: the $server run failed ($result); see $runtime/$server.log" >&2
    [ "$result" -le "$status" ] || status=$result
done
exit "$status"
