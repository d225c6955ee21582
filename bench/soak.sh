#!/bin/sh
# The soak run: bench/soak.sh [SECONDS]   (600 by default)
#
# Runs bench/soak.cpp (the program on the PulseAudio device layer, built as
# main() builds it) for SECONDS on a private Xvfb
# display against a private PulseAudio server playing a 1 kHz tone (both
# from scripts/test-services.sh, under build/soak-runtime, stopped whatever
# happens), on the WaterFall tab at span 1 with "Every spectrum" on. It
# reports the resident memory's growth after the first minute (goal < 1 MB),
# the buffers delivered and the chunks dropped by the device layer (goal: no
# drop, no second without delivery) and the GUI thread's longest stall
# (goal < 50 ms), and exits 1 when a goal is missed, 2 when the run failed.
#
# The measuring program is $TONVISTA_SOAK when set; otherwise the
# tonvista-soak target of the build folder of $TONVISTA (default
# build/tonvista), built there first.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
binary=${TONVISTA:-$root/build/tonvista}
case "$binary" in /*) ;; *) binary="$PWD/$binary" ;; esac
runtime=${SOAK_RUNTIME:-$root/build/soak-runtime}

. "$root/bench/live-common.sh"
live_runtime
program=$(live_program tonvista-soak "${TONVISTA_SOAK:-}")

servers=pulse
keeper=yes
live_services soak
live_settings tone.monitor 1 0

cpu_model
echo "soak: $seconds s at span 1, every spectrum; per-second samples (s, RSS KB, delivered, dropped, paints) in $runtime/samples"
"$program" "$seconds" "$runtime/samples" >"$runtime/summary" 2>"$runtime/soak.log" &
started=$!
status=0
wait "$started" || status=$?
started=
cat "$runtime/summary"
[ "$status" -le 1 ] || { echo "soak: the run failed ($status); see $runtime/soak.log" >&2; exit 2; }
exit "$status"
