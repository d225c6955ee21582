#!/bin/sh
# Installs what is missing, builds Tonvista (Release) into build/ and starts
# it against the user's sound server. With no sound server answering, a
# private PulseAudio server whose input is a 1 kHz test tone stands in; with
# no display, the analyser runs on a virtual display for a few seconds and
# leaves a screenshot.
set -eu
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# The build's steps go to a log; only a failure shows its end.
build_log="$PWD/build/run-build.log"
if ! cmake --build build --target tonvista >"$build_log" 2>&1; then
    tail -n 40 "$build_log" >&2
    echo "run.sh: the build failed; full log: $build_log" >&2
    exit 1
fi

runtime="$PWD/build/run-runtime"
private_audio=no
private_display=no
pactl info >/dev/null 2>&1 || private_audio=yes
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || private_display=yes

if [ "$private_audio" = no ] && [ "$private_display" = no ]; then
    exec ./build/tonvista "$@"
fi

./scripts/stop-test-services.sh "$runtime"
rm -rf "$runtime"
mkdir -p "$runtime"
trap './scripts/stop-test-services.sh "$runtime"' EXIT INT TERM
if [ "$private_audio" = yes ]; then
    echo "run.sh: no sound server answers; starting a private PulseAudio server whose input is a 1 kHz test tone (stopped when Tonvista ends)."
    eval "$(./scripts/test-services.sh "$runtime" audio)"
fi
if [ "$private_display" = no ]; then
    ./build/tonvista "$@"
    exit $?
fi

eval "$(./scripts/test-services.sh "$runtime" display)"
screenshot="$PWD/build/run-screenshot.png"
echo "run.sh: no display; running Tonvista on a virtual display ($TONVISTA_TEST_DISPLAY) for a few seconds."
DISPLAY="$TONVISTA_TEST_DISPLAY" QT_QPA_PLATFORM=xcb ./build/tonvista "$@" &
app=$!
sleep 5
xwd -silent -root -display "$TONVISTA_TEST_DISPLAY" | convert xwd:- "png:$screenshot"
kill "$app" 2>/dev/null || true
wait "$app" 2>/dev/null || true
echo "run.sh: screenshot written to $screenshot"
