#!/bin/sh
# The sound-to-screen delay of the real program: bench/live-delay.sh [BINARY]
#
# Runs bench/delay.cpp (the program on the PulseAudio device layer, built as
# main() builds it) on a private Xvfb display against the
# private sound servers of $SERVERS ("pulse pipewire" by default), without
# the test services' keeper recorder (scripts/test-services.sh under
# build/live-delay-runtime, stopped whatever happens). It records the
# monitor of the silent sink "second" on the WaterFall tab with absolute
# levels, a Hann window and "Every spectrum" on, and at each span of $SPANS
# ("1 4 6" by default) times $TRIALS onsets (20 by default) of a 1 kHz tone
# on that sink to the first painted spectrum line that shows it. On
# PulseAudio the tone is module-sine, the onset the load request, and again,
# as a check of the second method, a playback stream of the probe's own; on
# PipeWire, which has no module-sine, the playback stream only.
#
# Prints per server and method, one row a span: the capture block, the
# fragment the device layer asked of the server, the server's delivery
# period measured at the I/O procedure, the mean interval between painted
# lines, the median, 90th percentile and longest delay, the bound (one block
# + one fragment + one frame at 60 Hz), when the tone's first sound reached
# the I/O procedure, and the onset's uncertainty. Exits 1 when a delay is
# above its bound, 2 when the measurement failed. The trials, one a line,
# are kept in build/live-delay-runtime/SERVER-METHOD.trials.
#
# The measuring program is $TONVISTA_DELAY when set; otherwise the
# tonvista-delay target of the build folder of BINARY (argument, $TONVISTA,
# or build/tonvista), built there first, so that it measures that tree's
# code.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-${TONVISTA:-$root/build/tonvista}}
case "$binary" in /*) ;; *) binary="$PWD/$binary" ;; esac
runtime=${LIVE_DELAY_RUNTIME:-$root/build/live-delay-runtime}
spans=${SPANS:-1 4 6}
servers=${SERVERS:-pulse pipewire}
trials=${TRIALS:-20}

. "$root/bench/live-common.sh"
live_runtime
program=$(live_program tonvista-delay "${TONVISTA_DELAY:-}")
live_services live-delay
live_settings second.monitor 1 1

cpu_model
status=0
run() { # server method
    echo
    # shellcheck disable=SC2086 # one argument per span
    "$program" "$2" second "$trials" $spans >"$runtime/$1-$2.summary" 2>"$runtime/$1-$2.trials" &
    started=$!
    result=0
    wait "$started" || result=$?
    started=
    cat "$runtime/$1-$2.summary"
    if [ "$result" -gt 1 ]; then
        tail -1 "$runtime/$1-$2.trials" >&2
        echo "live-delay: the $1 $2 run failed ($result); see $runtime/$1-$2.trials" >&2
    fi
    [ "$result" -le "$status" ] || status=$result
}
for server in $servers; do
    use_server "$server"
    if [ "$server" = pulse ]; then
        run pulse module-sine
        run pulse playback
    else
        run pipewire playback
    fi
done
exit "$status"
