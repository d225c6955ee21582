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
# target); otherwise it is compiled and linked here with the exact commands
# of the tonvista target in the build folder of $TONVISTA (default
# build/tonvista), against that folder's tonvista-core.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
binary=${TONVISTA:-$root/build/tonvista}
case "$binary" in /*) ;; *) binary="$PWD/$binary" ;; esac
build=$(dirname "$binary")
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
    ninja -C "$build" tonvista >"$runtime/ninja.log" 2>&1 || { cat "$runtime/ninja.log" >&2; exit 2; }
    ninja -C "$build" -t commands tonvista >"$runtime/commands"
    python3 - "$root/bench/soak.cpp" "$runtime" "$build" >"$runtime/build-soak.sh" <<'EOF' || exit 2
import shlex, sys
source, runtime, build = sys.argv[1:]
lines = open(runtime + '/commands').read().splitlines()
compile = next(l for l in lines if l.rstrip().endswith('Source/main.cpp'))
link = next(l for l in lines if ' -o tonvista ' in l)
def rewrite(line, out, objects):
    words = shlex.split(line.replace(': && ', '').replace(' && :', ''))
    result, skip = [], False
    for i, w in enumerate(words):
        if skip:
            skip = False
            continue
        if w in ('-MT', '-MF', '-o'):
            skip = True
            if w == '-o':
                result += ['-o', out]
            continue
        if w == '-MD' or w.startswith('CMakeFiles/tonvista.dir/'):
            continue
        result.append(w)
    return result + objects
c = rewrite(compile, runtime + '/soak.o', [])
c[c.index('-c') + 1] = source
l = rewrite(link, runtime + '/tonvista-soak', [])
l.insert(l.index('-o'), runtime + '/soak.o')
print('set -e')
print('cd ' + shlex.quote(build))
print(' '.join(map(shlex.quote, c)))
print(' '.join(map(shlex.quote, l)))
EOF
    sh "$runtime/build-soak.sh" || { echo "soak: could not build the measuring program" >&2; exit 2; }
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
