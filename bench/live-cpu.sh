#!/bin/sh
# The live cost of the real program: bench/live-cpu.sh [BINARY]
#
# Runs the binary (argument, $TONVISTA, or build/tonvista) under a private
# Xvfb display against a private PulseAudio server playing a 1 kHz tone (both
# from scripts/test-services.sh, under build/live-cpu-runtime, stopped
# whatever happens), one fresh process per scenario:
#   span1  WaterFall tab, span 1, "Every spectrum" on
#   span6  the same at span 6
#   scope  the Oscilloscope tab (span 1, "Every spectrum" on)
# and, as the machine's yardstick, parec capturing the same source.
#
# For each scenario, over MEASURE seconds after a warm-up:
#   cpu     the program's utime + stime (/proc/PID/stat, all threads) as a
#           share of one core
#   xcpu    the same for the Xvfb process
#   rss     the program's VmRSS at the end
#   spectra spectra delivered per second: the wake-ups of the spectrum pass
#           thread (its voluntary context switches; it sleeps on its
#           semaphore once per pass, and with "Every spectrum" on each pass
#           draws one waterfall row)
#   rows    cross-check, during the warm-up: waterfall rows added per second,
#           from the fill edge of the (still filling) waterfall in two
#           screenshots a known time apart
#
# Goals: span1 cpu <= 1.0 % of a core and <= 3 x parec; xcpu below cpu.
# Exits 1 when a goal is missed, 2 when the measurement itself failed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-${TONVISTA:-$root/build/tonvista}}
case "$binary" in /*) ;; *) binary="$PWD/$binary" ;; esac
runtime=${LIVE_CPU_RUNTIME:-$root/build/live-cpu-runtime}
measure=${MEASURE:-20}
warmup=3     # seconds before the first screenshot
crosscheck=4 # seconds between the two screenshots
ticks=$(getconf CLK_TCK)

[ -x "$binary" ] || { echo "live-cpu: no program at $binary" >&2; exit 2; }

program_pid=
yardstick_pid=
cleanup() {
    for pid in $program_pid $yardstick_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    "$root/scripts/stop-test-services.sh" "$runtime"
}
trap cleanup EXIT
trap 'exit 2' INT TERM HUP

# A run interrupted before its clean-up may have left services behind.
"$root/scripts/stop-test-services.sh" "$runtime"
rm -rf "$runtime"
mkdir -p "$runtime"
"$root/scripts/test-services.sh" "$runtime" >"$runtime/env"
. "$runtime/env"
export DISPLAY="$TONVISTA_TEST_DISPLAY" QT_QPA_PLATFORM=xcb
export XDG_RUNTIME_DIR="$runtime/xdg"
# No session bus: a client looking for one stalls for a second.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/no-bus"
xvfb_pid=$(cat "$runtime/xvfb.pid")
# The device pop-up lists the sources in the server's order.
tone_index=$(pactl list short sources | awk '$2 == "tone.monitor" { print NR - 1 }')

# utime + stime of a process in clock ticks
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
now() { date +%s.%N; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# The spectrum pass thread: the one thread besides the main thread that
# carries the program's own name.
pass_thread() {
    for task in /proc/"$1"/task/*; do
        tid=${task##*/}
        [ "$tid" != "$1" ] || continue
        if [ "$(cat "$task/comm")" = "$(cat "/proc/$1/comm")" ]; then echo "$tid"; fi
    done
}
switches() { awk '/^voluntary_ctxt_switches:/ { print $2 }' "/proc/$1/task/$2/status"; }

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

write_settings() { # span
    mkdir -p "$runtime/config/Tonvista"
    cat >"$runtime/config/Tonvista/Tonvista.conf" <<EOF
[General]
bandWidth=$1
centerFreq=0
gridSwitch=0
updateSpeed=1
markerOut=0
fftChann=0
audioChannel=$tone_index
plotType=0
windowF=1
EOF
}

# The program's main window, once it is mapped (10 s at most).
wait_for_window() {
    tries=0
    until window=$(xdotool search --onlyvisible --pid "$1" 2>/dev/null | head -1) && [ -n "$window" ]; do
        tries=$((tries + 1))
        [ "$tries" -le 200 ] || return 1
        sleep 0.05
    done
    echo "$window"
}

status=0
results="$runtime/results"
: >"$results"

scenario() { # name span tab
    name=$1
    write_settings "$2"
    XDG_CONFIG_HOME="$runtime/config" "$binary" >"$runtime/$name.log" 2>&1 &
    program_pid=$!
    window=$(wait_for_window "$program_pid") || { echo "live-cpu: $name: no window" >&2; exit 2; }
    if [ "$3" = Oscilloscope ]; then
        # The tab bar sits above the plots; the second tab's label is at
        # (147, 226) of the window laid out at its default size.
        sleep 1
        eval "$(xdotool getwindowgeometry --shell "$window")"
        xdotool mousemove $((X + 147)) $((Y + 226)) click 1
        xdotool mousemove 1270 1010
    fi
    sleep "$warmup"
    shot "$runtime/$name-a.ppm"
    t_a=$(now)
    sleep "$crosscheck"
    shot "$runtime/$name-b.ppm"
    t_b=$(now)
    rows=-
    [ "$3" = Oscilloscope ] ||
        rows=$(python3 -c "print('%.1f' % (($(fill_edge "$runtime/$name-a.ppm") - $(fill_edge "$runtime/$name-b.ppm")) / ($t_b - $t_a)))")
    convert "ppm:$runtime/$name-b.ppm" "png:$runtime/$name.png"
    rm -f "$runtime/$name-a.ppm" "$runtime/$name-b.ppm"

    pass=$(pass_thread "$program_pid")
    [ -n "$pass" ] || { echo "live-cpu: $name: no pass thread" >&2; exit 2; }
    t0=$(now); p0=$(cpu_ticks "$program_pid"); x0=$(cpu_ticks "$xvfb_pid"); s0=$(switches "$program_pid" "$pass")
    sleep "$measure"
    t1=$(now); p1=$(cpu_ticks "$program_pid"); x1=$(cpu_ticks "$xvfb_pid"); s1=$(switches "$program_pid" "$pass")
    rss=$(rss_kb "$program_pid")
    kill "$program_pid"
    wait "$program_pid" 2>/dev/null || true
    program_pid=
    python3 - "$name" "$t0" "$t1" "$p0" "$p1" "$x0" "$x1" "$s0" "$s1" "$rss" "$rows" "$ticks" >>"$results" <<'EOF'
import sys
name, t0, t1, p0, p1, x0, x1, s0, s1, rss, rows, ticks = sys.argv[1:]
dt = float(t1) - float(t0)
share = lambda a, b: 100.0 * (int(b) - int(a)) / int(ticks) / dt
print(name, '%.2f' % share(p0, p1), '%.2f' % share(x0, x1), '%.1f' % (int(rss) / 1024),
      '%.1f' % ((int(s1) - int(s0)) / dt), rows)
EOF
}

yardstick() {
    parec -d tone.monitor --rate=44100 --format=float32le --channels=2 --latency-msec=10 >/dev/null 2>&1 &
    yardstick_pid=$!
    sleep "$warmup"
    t0=$(now); p0=$(cpu_ticks "$yardstick_pid")
    sleep "$measure"
    t1=$(now); p1=$(cpu_ticks "$yardstick_pid")
    kill "$yardstick_pid"
    wait "$yardstick_pid" 2>/dev/null || true
    yardstick_pid=
    python3 -c "print('parec %.2f' % (100.0 * ($p1 - $p0) / $ticks / ($t1 - $t0)))" >>"$results"
}

scenario span1 1 WaterFall
scenario span6 6 WaterFall
scenario scope 1 Oscilloscope
yardstick

echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores; $measure s per scenario"
python3 - "$results" <<'EOF' || status=1
import sys
rows = [line.split() for line in open(sys.argv[1])]
parec = float(next(r for r in rows if r[0] == 'parec')[1])
print('%-8s %10s %10s %9s %12s %14s' % ('scenario', 'cpu %core', 'Xvfb %core', 'RSS MB', 'spectra/s', 'rows/s (shots)'))
for r in rows:
    if r[0] != 'parec':
        print('%-8s %10s %10s %9s %12s %14s' % tuple(r))
print('%-8s %10.2f   (yardstick: parec on tone.monitor, 10 ms latency)' % ('parec', parec))
span1 = next(r for r in rows if r[0] == 'span1')
cpu, xcpu = float(span1[1]), float(span1[2])
missed = []
if cpu > 1.0:
    missed.append('span 1 costs %.2f %% of a core (goal <= 1.0 %%)' % cpu)
if cpu > 3 * parec:
    missed.append('span 1 costs %.1f x the yardstick (goal <= 3 x)' % (cpu / parec if parec else float('inf')))
for r in rows:
    if r[0] != 'parec' and float(r[2]) >= float(r[1]):
        missed.append('%s: the X server (%s %%) is not below the program (%s %%)' % (r[0], r[2], r[1]))
for m in missed:
    print('GOAL MISSED:', m)
if not missed:
    print('all goals met')
sys.exit(1 if missed else 0)
EOF
exit "$status"
