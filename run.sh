#!/bin/sh
# Installs what is missing, builds Tonvista (Release) into build/ and starts it.
set -eu
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target tonvista
exec ./build/tonvista "$@"
