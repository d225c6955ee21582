#!/bin/sh
# The soak run: bench/soak.sh [SECONDS]   (600 by default)
#
# Runs bench/soak.cpp (the window, views and controller on the PulseAudio
# device layer, built as main() builds them) for SECONDS on a private Xvfb
# display against a private PulseAudio server playing a 1 kHz tone (both
# from scripts/test-services.sh, under build/soak-runtime, stopped whatever
# happens), on the WaterFall tab at span 1 with "Every spectrum" on. It
# reports the resident memory's growth after the first minute (goal < 1 MB),
# the buffers delivered and the chunks dropped by the device layer (goal: no
# drop, no second without delivery) and the GUI thread's longest stall
# (goal < 50 ms), and exits 1 when a goal is missed, 2 when the run failed.
#
# The measuring program is $TONVISTA_SOAK when set (e.g. a tonvista-soak
# target); otherwise bench/build-probe.sh builds it against the build folder
# of $TONVISTA (default build/tonvista).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
binary=${TONVISTA:-$root/build/tonvista}
case "$binary" in /*) ;; *) binary="$PWD/$binary" ;; esac
runtime=${SOAK_RUNTIME:-$root/build/soak-runtime}

soak_pid=
cleanup() {
    if [ -n "$soak_pid" ]; then
        kill "$soak_pid" 2>/dev/null || true
        wait "$soak_pid" 2>/dev/null || true
    fi
    "$root/scripts/stop-test-services.sh" "$runtime"
}
trap cleanup EXIT
trap 'exit 2' INT TERM HUP

# A run interrupted before its clean-up may have left services behind.
"$root/scripts/stop-test-services.sh" "$runtime"
rm -rf "$runtime"
mkdir -p "$runtime"

program=${TONVISTA_SOAK:-}
if [ -z "$program" ]; then
    program="$runtime/tonvista-soak"
    "$root/bench/build-probe.sh" "$root/bench/soak.cpp" "$binary" "$program"
fi

"$root/scripts/test-services.sh" "$runtime" >"$runtime/env"
. "$runtime/env"
export DISPLAY="$TONVISTA_TEST_DISPLAY" QT_QPA_PLATFORM=xcb
export XDG_RUNTIME_DIR="$runtime/xdg"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/no-bus"
export XDG_CONFIG_HOME="$runtime/config"
tone_index=$(pactl list short sources | awk '$2 == "tone.monitor" { print NR - 1 }')
mkdir -p "$runtime/config/Tonvista"
cat >"$runtime/config/Tonvista/Tonvista.conf" <<EOF
[General]
bandWidth=1
centerFreq=0
gridSwitch=0
updateSpeed=1
markerOut=0
fftChann=0
audioChannel=$tone_index
plotType=0
windowF=1
EOF

echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores"
echo "soak: $seconds s at span 1, every spectrum; per-second samples (s, RSS KB, delivered, dropped, paints) in $runtime/samples"
"$program" "$seconds" "$runtime/samples" >"$runtime/summary" 2>"$runtime/soak.log" &
soak_pid=$!
status=0
wait "$soak_pid" || status=$?
soak_pid=
cat "$runtime/summary"
[ "$status" -le 1 ] || { echo "soak: the run failed ($status); see $runtime/soak.log" >&2; exit 2; }
exit "$status"
