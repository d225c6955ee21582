#!/bin/sh
# Installs what is missing, builds everything into build/ and runs the tests.
# Exits non-zero when anything fails.
set -eu
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build

# Tests run on Qt's offscreen platform with every runtime path under build/.
# An unreachable session bus keeps Qt from waiting for one at start.
runtime="$PWD/build/test-runtime"
rm -rf "$runtime"
mkdir -p "$runtime/xdg"
chmod 700 "$runtime/xdg"
export XDG_RUNTIME_DIR="$runtime/xdg"
export HOME="$runtime/home"
export XDG_CONFIG_HOME="$runtime/home/.config"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/no-bus"
export QT_QPA_PLATFORM=offscreen
mkdir -p "$HOME"

ctest --test-dir build --output-on-failure -j "$(nproc)"
