#!/bin/sh
# What bench/responsiveness.sh does to a sound server of scripts/test-services.sh
# while the program is connected to it:
#
#   bench/server-control.sh RUNTIME SERVER VERB [COUNT]
#
# RUNTIME is the services' folder, SERVER pulse or pipewire (for PipeWire,
# pipewire + wireplumber + pipewire-pulse), VERB one of:
#   stop, cont  SIGSTOP, SIGCONT to the server's processes
#   kill        SIGKILL to them; returns once they are gone
#   start       starts the server again as test-services.sh does (its sinks
#               and tone); returns once it answers
#   cycle       unloads and loads the null sink "second" COUNT times (20)
# Clients (pactl) reach the server given by PULSE_SERVER. Every wait is
# bounded; exits 1 when the server did not do what was asked.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
runtime="$1"
server="$2"
verb="$3"

case "$server" in
pulse) daemons="pulseaudio" clients="parec" ;;
pipewire) daemons="pw-pipewire-pulse pw-wireplumber pw-pipewire" clients="pw-tone" ;;
*) echo "server-control: unknown server $server (pulse or pipewire)" >&2; exit 1 ;;
esac

pids() {
    for name in "$@"; do
        [ -f "$runtime/$name.pid" ] && cat "$runtime/$name.pid"
    done
    return 0
}

# wait_for, shared with the live measurements.
. "$root/bench/live-common.sh"

gone() {
    for pid in "$@"; do
        ! kill -0 "$pid" 2>/dev/null || return 1
    done
}

second_sink() {
    pactl load-module module-null-sink sink_name=second format=float32le rate=44100 channels=2 \
        sink_properties=device.description=Second
}

# One word per pid and per daemon, below.
# shellcheck disable=SC2046,SC2086
case "$verb" in
stop) kill -STOP $(pids $daemons) ;;
cont) kill -CONT $(pids $daemons) ;;
kill)
    victims=$(pids $daemons)
    kill -KILL $victims
    # The tone and the keeper would end with their server anyway.
    kill $(pids $clients) 2>/dev/null || true
    wait_for gone $victims
    ;;
start)
    if [ "$server" = pulse ]; then
        "$root/scripts/test-services.sh" "$runtime" audio >/dev/null
    else
        # test-services.sh starts the daemons with a session bus of their
        # own: the old one goes first, its socket with it.
        bus=$(pids pw-dbus)
        [ -z "$bus" ] || kill "$bus" 2>/dev/null || true
        [ -z "$bus" ] || wait_for gone "$bus"
        rm -f "$runtime/pipewire/bus"
        "$root/scripts/test-services.sh" "$runtime" pipewire >/dev/null
    fi
    ;;
cycle)
    module=$(pactl list short modules | awk '/sink_name=second/ { print $1; exit }')
    [ -n "$module" ] || module=$(second_sink)
    count=${4:-20}
    while [ "$count" -gt 0 ]; do
        pactl unload-module "$module"
        module=$(second_sink)
        count=$((count - 1))
    done
    ;;
*) echo "server-control: unknown verb $verb" >&2; exit 1 ;;
esac
