#!/bin/sh
# Installs what is missing, builds everything into build/, starts the
# services the tests need (a private PulseAudio server and an Xvfb display,
# all under build/test-runtime) and runs the tests. Exits non-zero when
# anything fails; the services are stopped whatever happens.
set -eu
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build

runtime="$PWD/build/test-runtime"
./scripts/stop-test-services.sh "$runtime"
rm -rf "$runtime"
mkdir -p "$runtime"
trap './scripts/stop-test-services.sh "$runtime"' EXIT INT TERM
eval "$(./scripts/test-services.sh "$runtime" audio pipewire display)"
# Every runtime path of the tests under build/ as well; an unreachable
# session bus keeps Qt from waiting for one at start.
export HOME="$runtime/home"
export XDG_RUNTIME_DIR="$runtime/xdg"
export XDG_CONFIG_HOME="$runtime/home/.config"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/no-bus"
export QT_QPA_PLATFORM=offscreen

ctest --test-dir build --output-on-failure -j "$(nproc)"

# A minute of the live program at span 1 with every spectrum shown: memory
# growth, delivered and dropped buffers, the GUI thread's longest stall.
TONVISTA="$PWD/build/tonvista" ./bench/soak.sh 60

# The suite again under AddressSanitizer + UndefinedBehaviorSanitizer, and
# the threaded tests under ThreadSanitizer, in build-asan/ and build-tsan/.
./scripts/sanitizers.sh

# The Debian package: desktop file and metainfo valid, contents complete,
# installable.
./scripts/check-package.sh "$PWD/build/package"

# A minute of fuzzing of the audio-file reader (skipped without clang).
FUZZ_BUILD_DIR="$PWD/build/fuzz-reader" ./scripts/fuzz-reader.sh 60
