#!/bin/sh
# Stops what scripts/test-services.sh started under the folder given ($1).
runtime="$1"
for service in parec pulseaudio pw-tone pw-pipewire-pulse pw-wireplumber pw-pipewire pw-dbus xvfb; do
    pidfile="$runtime/$service.pid"
    [ -f "$pidfile" ] || continue
    kill "$(cat "$pidfile")" 2>/dev/null
    rm -f "$pidfile"
done
exit 0
