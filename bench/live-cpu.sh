#!/bin/sh
# shellcheck disable=SC2086 # $server_pids: one word per process
# The live cost of the real program: bench/live-cpu.sh [BINARY]
#
# Runs the binary (argument, $TONVISTA, or build/tonvista) under a private
# Xvfb display against private sound servers playing a 1 kHz tone into the
# null sink "tone" (from scripts/test-services.sh, under
# build/live-cpu-runtime, stopped whatever happens), on each server of
# $SERVERS ("pulse pipewire" by default): PulseAudio, and PipeWire through
# pipewire-pulse. The servers run without the test services' keeper
# recorder, which would set the sink's pace for every client. On each server,
# one fresh process per scenario, recording tone.monitor:
#   span1  WaterFall tab, span 1, "Every spectrum" on (ten spectra a second)
#   span6  the same at span 6
#   scope  the Oscilloscope tab (span 1, "Every spectrum" on)
# and, as the machine's yardsticks, parec capturing the same source at
# --latency-msec=10 and 100.
#
# Figures, each over MEASURE seconds (20 by default) after a warm-up:
#   baseline the server's CPU with the tone playing and no recorder,
#           measured before and after the rest (PulseAudio: the pulseaudio
#           process; PipeWire: pipewire + wireplumber + pipewire-pulse)
#   cpu     the program's utime + stime (/proc/PID/stat, all threads) as a
#           share of one core; parec's for a yardstick
#   xcpu    the same for the Xvfb process
#   server  the server's CPU over the same window; excess = server - baseline
#   rss     the program's VmRSS at the end
#   spectra spectra delivered per second: the wake-ups of the spectrum pass
#           thread (its voluntary context switches; it sleeps on its
#           semaphore once per pass, and with "Every spectrum" on each pass
#           draws one waterfall row)
#   rows    cross-check, during the warm-up: waterfall rows added per second,
#           from the fill edge of the (still filling) waterfall in two
#           screenshots a known time apart (kept as SERVER-SCENARIO.png)
#
# Goals, on each server: span1 cpu <= 1.0 % of a core and its server excess
# <= 0.5 %; span6 cpu <= 2.0 %; scope cpu <= 0.6 %; xcpu below cpu in every
# scenario. Exits 1 when a goal is missed, 2 when the measurement itself
# failed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-${TONVISTA:-$root/build/tonvista}}
case "$binary" in /*) ;; *) binary="$PWD/$binary" ;; esac
runtime=${LIVE_CPU_RUNTIME:-$root/build/live-cpu-runtime}
measure=${MEASURE:-20}
servers=${SERVERS:-pulse pipewire}
warmup=3     # seconds before the first screenshot, or before a yardstick's window
crosscheck=4 # seconds between the two screenshots

[ -x "$binary" ] || { echo "live-cpu: no program at $binary" >&2; exit 2; }
. "$root/bench/live-common.sh"
live_runtime
live_services live-cpu
xvfb_pid=$(cat "$runtime/xvfb.pid")

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# First row (from the top of the waterfall) with anything drawn in it.
shot() { xwd -silent -root -display "$DISPLAY" | convert xwd:- ppm:"$1"; }
fill_edge() {
    python3 - "$1" <<'EOF'
import sys
data = open(sys.argv[1], 'rb').read()
# P6 header: magic, width, height, maxval (comments between), one whitespace byte
fields, pos = [], 0
while len(fields) < 4:
    while data[pos:pos + 1].isspace():
        pos += 1
    if data[pos:pos + 1] == b'#':
        pos = data.index(b'\n', pos)
        continue
    start = pos
    while not data[pos:pos + 1].isspace():
        pos += 1
    fields.append(data[start:pos])
pos += 1
width, height = int(fields[1]), int(fields[2])
pixels = data[pos:]
def px(x, y):
    i = 3 * (y * width + x)
    return pixels[i:i + 3]
black = b'\0\0\0'
# The waterfall: the first black run in the column through the plots, below
# the tab bar; its width is the black run along its top row.
x0, y = 500, 200
while y < height and px(x0, y) != black:
    y += 1
top = y
left = x0
while left > 0 and px(left - 1, top) == black:
    left -= 1
right = x0
while right + 1 < width and px(right + 1, top) == black:
    right += 1
y = top
while y < height and pixels[3 * (y * width + left):3 * (y * width + right + 1)].count(0) == 3 * (right + 1 - left):
    y += 1
print(y - top)
EOF
}

results="$runtime/results"
: >"$results"

# The server's CPU with nothing recording: SERVER LABEL
baseline() {
    sleep "$warmup"
    t0=$(now); s0=$(cpu_ticks $server_pids)
    sleep "$measure"
    t1=$(now); s1=$(cpu_ticks $server_pids)
    echo "$1 $2 $(share "$s0" "$s1" "$t0" "$t1")" >>"$results"
}

scenario() { # server name span tab
    name=$2
    live_settings tone.monitor "$3" 0
    "$binary" >"$runtime/$1-$name.log" 2>&1 &
    started=$!
    program_pid=$started
    wait_for_window --pid "$program_pid" || { echo "live-cpu: $1 $name: no window" >&2; exit 2; }
    if [ "$4" = Oscilloscope ]; then
        # The spectrum plot has the focus at start, and Ctrl+Tab in a tab
        # page moves to the next tab: no click position that a change of
        # layout could move.
        sleep 1
        for command in focus "key ctrl+Tab"; do
            # shellcheck disable=SC2086 # the key is a word of its own
            /usr/bin/python3 "$root/tests/xwindow.py" --display "$DISPLAY" --pid "$program_pid" --name Tonvista $command
        done
    fi
    sleep "$warmup"
    shot "$runtime/$name-a.ppm"
    t_a=$(now)
    sleep "$crosscheck"
    shot "$runtime/$name-b.ppm"
    t_b=$(now)
    rows=-
    [ "$4" = Oscilloscope ] ||
        rows=$(awk -v a="$(fill_edge "$runtime/$name-a.ppm")" -v b="$(fill_edge "$runtime/$name-b.ppm")" \
            -v t0="$t_a" -v t1="$t_b" 'BEGIN { printf "%.1f", (a - b) / (t1 - t0) }')
    convert "ppm:$runtime/$name-b.ppm" "png:$runtime/$1-$name.png"
    rm -f "$runtime/$name-a.ppm" "$runtime/$name-b.ppm"

    recording "$program_pid" || { echo "live-cpu: $1 $name: the program does not record" >&2; exit 2; }
    pass=$(pass_thread "$program_pid")
    [ -n "$pass" ] || { echo "live-cpu: $1 $name: no pass thread" >&2; exit 2; }
    t0=$(now); p0=$(cpu_ticks "$program_pid"); x0=$(cpu_ticks "$xvfb_pid"); s0=$(cpu_ticks $server_pids)
    w0=$(switches "$program_pid" "$pass")
    sleep "$measure"
    t1=$(now); p1=$(cpu_ticks "$program_pid"); x1=$(cpu_ticks "$xvfb_pid"); s1=$(cpu_ticks $server_pids)
    w1=$(switches "$program_pid" "$pass")
    rss=$(rss_kb "$program_pid")
    kill "$program_pid"
    wait "$program_pid" 2>/dev/null || true
    started=
    spectra=$(awk -v a="$w0" -v b="$w1" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.1f", (b - a) / (t1 - t0) }')
    [ "$4" = Oscilloscope ] || [ "${spectra%.*}" -gt 0 ] ||
        { echo "live-cpu: $1 $name: no spectrum was delivered" >&2; exit 2; }
    echo "$1 $name $(share "$p0" "$p1" "$t0" "$t1") $(share "$x0" "$x1" "$t0" "$t1")" \
        "$(share "$s0" "$s1" "$t0" "$t1") $(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }') $spectra $rows" >>"$results"
}

yardstick() { # server latency-ms
    parec -d tone.monitor --rate=44100 --format=float32le --channels=2 --latency-msec="$2" >/dev/null 2>&1 &
    started=$!
    yardstick_pid=$started
    sleep "$warmup"
    recording "$yardstick_pid" || { echo "live-cpu: $1: parec does not record" >&2; exit 2; }
    t0=$(now); p0=$(cpu_ticks "$yardstick_pid"); s0=$(cpu_ticks $server_pids)
    sleep "$measure"
    t1=$(now); p1=$(cpu_ticks "$yardstick_pid"); s1=$(cpu_ticks $server_pids)
    kill "$yardstick_pid"
    wait "$yardstick_pid" 2>/dev/null || true
    started=
    echo "$1 parec$2 $(share "$p0" "$p1" "$t0" "$t1") - $(share "$s0" "$s1" "$t0" "$t1")" >>"$results"
}

for server in $servers; do
    use_server "$server"
    if [ "$server" = pulse ]; then
        server_pids=$(cat "$runtime/pulseaudio.pid")
    else
        server_pids=$(cat "$runtime/pw-pipewire.pid" "$runtime/pw-wireplumber.pid" "$runtime/pw-pipewire-pulse.pid")
    fi
    echo "$server server $(pactl info | sed -n 's/^Server \(Name\|Version\): //p' | tr '\n' ' ')" >>"$results"
    baseline "$server" baseline-before
    scenario "$server" span1 1 WaterFall
    scenario "$server" span6 6 WaterFall
    scenario "$server" scope 1 Oscilloscope
    yardstick "$server" 10
    yardstick "$server" 100
    baseline "$server" baseline-after
done

cpu_model
echo "window: $measure s per figure, after $warmup s (scenarios: $((warmup + crosscheck)) s) of warm-up; % of one core"
status=0
python3 - "$results" <<'EOF' || status=1
import sys
rows = [line.split() for line in open(sys.argv[1])]
servers = list(dict.fromkeys(r[0] for r in rows))
missed = []
def goal(text, value, limit):
    met = value <= limit
    print('  %-44s %6.2f %%  %s' % (text, value, 'met' if met else 'MISSED'))
    if not met:
        missed.append('%s: %.2f %%' % (text, value))
for server in servers:
    own = {r[1]: r[2:] for r in rows if r[0] == server}
    before, after = float(own['baseline-before'][0]), float(own['baseline-after'][0])
    base = (before + after) / 2
    label = {'pulse': 'PulseAudio (pulseaudio)',
             'pipewire': 'PipeWire (pipewire + wireplumber + pipewire-pulse)'}[server]
    print()
    print('%s, "%s"' % (label, ' '.join(own['server'])))
    print('baseline, tone playing, no recorder: server %.2f %% (%.2f before, %.2f after)' % (base, before, after))
    print('%-14s %8s %8s %8s %8s %8s %10s %8s' % ('', 'program', 'Xvfb', 'server', 'excess', 'RSS MB', 'spectra/s', 'rows/s'))
    for name in ('span1', 'span6', 'scope'):
        cpu, xcpu, scpu, rss, spectra, shots = own[name]
        print('%-14s %8s %8s %8s %8.2f %8s %10s %8s' % (name, cpu, xcpu, scpu, float(scpu) - base, rss, spectra, shots))
    for latency in ('10', '100'):
        cpu, _, scpu = own['parec' + latency]
        print('%-14s %8s %8s %8s %8.2f' % ('parec %s ms' % latency, cpu, '', scpu, float(scpu) - base))
    # Every block analysed and shown: 44100 / 4410 and 44100 / 1323 a second.
    for name, expected in (('span1', 10.0), ('span6', 33.3)):
        if float(own[name][4]) < 0.9 * expected:
            print('NOTE: %s %s showed %s spectra/s of %.1f' % (server, name, own[name][4], expected))
    print('goals:')
    goal('%s span1 program <= 1.0 %%' % server, float(own['span1'][0]), 1.0)
    goal('%s span1 server excess <= 0.5 %%' % server, float(own['span1'][2]) - base, 0.5)
    goal('%s span6 program <= 2.0 %%' % server, float(own['span6'][0]), 2.0)
    goal('%s scope program <= 0.6 %%' % server, float(own['scope'][0]), 0.6)
    for name in ('span1', 'span6', 'scope'):
        # Shown with the X server's own figure.
        cpu, xcpu = float(own[name][0]), float(own[name][1])
        met = xcpu < cpu
        print('  %-44s %6.2f %%  %s' % ('%s %s Xvfb below the program' % (server, name), xcpu, 'met' if met else 'MISSED'))
        if not met:
            missed.append('%s %s: the X server (%.2f %%) is not below the program (%.2f %%)' % (server, name, xcpu, cpu))
print()
for m in missed:
    print('GOAL MISSED:', m)
if not missed:
    print('all goals met')
sys.exit(1 if missed else 0)
EOF
exit "$status"
