#!/bin/sh
# The sound-to-screen delay of the real program: bench/live-delay.sh [BINARY]
#
# Runs bench/delay.cpp (the window, views, controller and PulseAudio device
# layer, built as main() builds them) on a private Xvfb display against a
# private PulseAudio server without the test services' keeper recorder
# (scripts/test-services.sh under build/live-delay-runtime, stopped whatever
# happens). It records the monitor of the silent sink "second" on the
# WaterFall tab with absolute levels, a Hann window and "Every spectrum" on,
# and at each span of $SPANS ("1 4 6" by default) times $TRIALS onsets (20 by
# default) of a 1 kHz module-sine on that sink, from the load request to the
# first painted spectrum line that shows the tone.
#
# Prints per span: the capture block, the fragment the device layer asked of
# the server, the server's delivery period measured at the I/O procedure, the
# mean interval between painted lines, the median, 90th percentile and
# longest delay, the bound (one block + one fragment + one frame at 60 Hz),
# when the tone's first sound reached the I/O procedure, and the round trip
# of the load request (the onset's uncertainty). Exits 1 when a delay is
# above its bound, 2 when the measurement failed. The trials, one a line, are
# kept in build/live-delay-runtime/trials.
#
# The measuring program is $TONVISTA_DELAY when set (e.g. the tonvista-delay
# target); otherwise bench/build-probe.sh builds it against the build folder
# of BINARY (argument, $TONVISTA, or build/tonvista), so that it measures
# that tree's code.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-${TONVISTA:-$root/build/tonvista}}
case "$binary" in /*) ;; *) binary="$PWD/$binary" ;; esac
runtime=${LIVE_DELAY_RUNTIME:-$root/build/live-delay-runtime}
spans=${SPANS:-1 4 6}
trials=${TRIALS:-20}

probe_pid=
cleanup() {
    if [ -n "$probe_pid" ]; then
        kill "$probe_pid" 2>/dev/null || true
        wait "$probe_pid" 2>/dev/null || true
    fi
    "$root/scripts/stop-test-services.sh" "$runtime"
}
trap cleanup EXIT
trap 'exit 2' INT TERM HUP

# A run interrupted before its clean-up may have left services behind.
"$root/scripts/stop-test-services.sh" "$runtime"
rm -rf "$runtime"
mkdir -p "$runtime"

program=${TONVISTA_DELAY:-}
if [ -z "$program" ]; then
    program="$runtime/tonvista-delay"
    "$root/bench/build-probe.sh" "$root/bench/delay.cpp" "$binary" "$program"
fi

TONVISTA_KEEPER=no "$root/scripts/test-services.sh" "$runtime" audio display >"$runtime/env"
. "$runtime/env"
export DISPLAY="$TONVISTA_TEST_DISPLAY" QT_QPA_PLATFORM=xcb
export XDG_RUNTIME_DIR="$runtime/xdg"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/no-bus"
export XDG_CONFIG_HOME="$runtime/config"
mkdir -p "$runtime/config/Tonvista"
cat >"$runtime/config/Tonvista/Tonvista.conf" <<EOF
[General]
bandWidth=1
centerFreq=0
gridSwitch=0
updateSpeed=1
markerOut=0
fftChann=0
audioChannel=0
audioDeviceName=second.monitor
plotType=1
windowF=1
EOF

echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores"
# shellcheck disable=SC2086 # one argument per span
"$program" second "$trials" $spans >"$runtime/summary" 2>"$runtime/trials" &
probe_pid=$!
status=0
wait "$probe_pid" || status=$?
probe_pid=
cat "$runtime/summary"
[ "$status" -le 1 ] || { tail -3 "$runtime/trials" >&2; echo "live-delay: the run failed ($status); see $runtime/trials" >&2; exit 2; }
exit "$status"
