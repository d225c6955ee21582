#!/bin/sh
# Installs, with apt-get, the Debian packages Tonvista needs to build, run and
# test. Only what is missing is installed; when everything is present this
# prints nothing and touches nothing. With --bench it also installs what
# bench/peer-cpu.sh runs beside the program (jaaa on a JACK server fed by
# PulseAudio), which nothing else needs.
set -eu

bench=no
for arg; do
    case "$arg" in
    --bench) bench=yes ;;
    *) echo "usage: install-deps.sh [--bench]" >&2; exit 2 ;;
    esac
done

PACKAGES="
cmake
ninja-build
g++
pkg-config
qt6-base-dev
qt6-base-dev-tools
qt6-svg-dev
libgl-dev
libfftw3-dev
libbenchmark-dev
fonts-liberation2
libpulse-dev
pulseaudio
pulseaudio-utils
pipewire
pipewire-pulse
wireplumber
dbus-daemon
xvfb
weston
qt6-wayland
x11-apps
x11-utils
xclip
imagemagick
xdotool
python3-xlib
sox
poppler-utils
alsa-utils
libclang-rt-14-dev
locales
desktop-file-utils
librsvg2-bin
appstream
dpkg-dev
file
lintian
man-db
groff-base
"
[ "$bench" = no ] || PACKAGES="$PACKAGES jaaa jackd2 pulseaudio-module-jack"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
elif command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
else
    echo "install-deps: missing packages:$missing (run as root or install sudo)" >&2
    exit 1
fi

echo "install-deps: installing$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
