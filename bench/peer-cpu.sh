#!/bin/sh
# shellcheck disable=SC2086,SC2154,SC2317 # thread lists: one word per thread; $window: live-common's; functions run by wait_for and measure
# Tonvista beside a peer analyser on the same tone: bench/peer-cpu.sh [BINARY]
#
# The peer is jaaa, the lightest of them, as a yardstick of what a live
# analyser costs on this machine. In one run, under a private Xvfb display
# and a private PulseAudio server playing a 1 kHz tone into the null sink
# "tone" (from scripts/test-services.sh, under build/peer-cpu-runtime,
# without the keeper recorder, stopped whatever happens), ROUNDS (2) rounds
# of, one after the other, each with a fresh process:
#   span1  the binary (argument, $TONVISTA, or build/tonvista) recording
#          tone.monitor: WaterFall tab, span 1, grid and marker on, "Every
#          spectrum" on (ten spectra a second); offset 0 as in
#          bench/live-cpu.sh, so that 0 to 1 kHz is shown, the tone at the
#          right edge
#   span6  the same at span 6
#   jaaa   jaaa -J on a JACK server of its own (jackd, dummy backend, 44100
#          Hz, 1024-frame periods, not real-time, a server name of this run
#          so that no other JACK server or client is touched), fed the same
#          tone: tone.monitor goes through module-loopback into
#          module-jack-sink of the same PulseAudio server, whose ports are
#          connected to jaaa's first two inputs. jaaa keeps its own view
#          (0 to 22 kHz, analyser bandwidth 43 Hz) unless JAAA_BANDWIDTH
#          sets another, typed into its bandwidth field; at 10.8 Hz and
#          above it draws about 10.8 spectra a second, one per 4096 frames,
#          below that fewer.
# jaaa is fed by PulseAudio only: module-jack-sink is one of its modules.
# jackd and the two modules run during the jaaa scenario only. With
# SERVERS="pulse pipewire" each round also runs span1 and span6 on PipeWire
# (through pipewire-pulse; rows span1-pw, span6-pw, their server figure
# pipewire + wireplumber + pipewire-pulse), which have their ratios to jaaa
# printed but no goals.
#
# Figures, each over MEASURE seconds (20 by default) after 3 s of warm-up,
# utime + stime from /proc as a share of one core:
#   program   the program's, all threads
#   Xvfb      the X server's
#   server    the sound server's; for jaaa PulseAudio's, which carries the
#             loopback and the JACK sink as well
#   jackd     the JACK server's (jaaa only)
#   spectra/s Tonvista: wake-ups of its pass thread (one pass, one waterfall
#             row each); jaaa: writes to its X connection, one per drawn
#             spectrum
#   GUI, pass, I/O, other  Tonvista's main thread, "tonvista-pass",
#             "tonvista-audio" and the rest; jaaa: its main thread and the
#             rest, under other
# and the PulseAudio server's CPU with only the tone playing, before the
# first round. Ratios, per round and of the rounds' means: span1 / jaaa,
# (span1 + Xvfb) / (jaaa + Xvfb), span6 / jaaa. Goals, on the means: span1 /
# jaaa <= 1.0, with Xvfb counted on both sides <= 1.2, span6 / jaaa <= 2.5.
# Exits 1 when a goal is missed, 2 when the measurement itself failed, 77
# (printing why) when jaaa, jackd, jack_connect or module-jack-sink is
# missing: scripts/install-deps.sh --bench installs them.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-${TONVISTA:-$root/build/tonvista}}
case "$binary" in /*) ;; *) binary="$PWD/$binary" ;; esac
runtime=${PEER_CPU_RUNTIME:-$root/build/peer-cpu-runtime}
measure=${MEASURE:-20}
rounds=${ROUNDS:-2}
warmup=3

[ -x "$binary" ] || { echo "peer-cpu: no program at $binary" >&2; exit 2; }
for tool in jaaa jackd jack_connect jack_lsp; do
    command -v "$tool" >/dev/null ||
        { echo "peer-cpu: skipped: no $tool (scripts/install-deps.sh --bench installs it)"; exit 77; }
done
pulseaudio --dump-modules 2>/dev/null | grep -q '^module-jack-sink ' ||
    { echo "peer-cpu: skipped: no module-jack-sink (scripts/install-deps.sh --bench installs it)"; exit 77; }

# Every JACK client of this run, PulseAudio's sink included, finds this
# server by its name, and none starts a server of its own. JACK keeps its
# sockets and shared memory in /dev/shm whatever the environment says;
# their names carry the server's.
jack_server=tonvista-peer-$$
export JACK_DEFAULT_SERVER="$jack_server" JACK_NO_START_SERVER=1

. "$root/bench/live-common.sh"
live_runtime
# What an interrupted run's JACK server and clients leave in /dev/shm goes
# with the services.
trap 'live_cleanup; rm -f /dev/shm/jack_"$jack_server"_* /dev/shm/jack_sem.*_"$jack_server"_*' EXIT
servers=${SERVERS:-pulse}
case " $servers " in *" pulse "*) ;; *) echo "peer-cpu: SERVERS needs pulse, which feeds jaaa" >&2; exit 2 ;; esac
live_services peer-cpu
xvfb_pid=$(cat "$runtime/xvfb.pid")
pulse_pid=$(cat "$runtime/pulseaudio.pid")
server_pids=$pulse_pid
# A new sink becomes the default one, and the tone, which only has the
# default sink, would follow it into JACK.
pactl set-default-sink tone
versions="PulseAudio $(pactl info | sed -n 's/^Server Version: //p'), jackd $(jackd --version | sed -n 's/^jackdmp version \([^ ]*\).*/\1/p'), jaaa $(jaaa -h 2>&1 | sed -n 's/^Jaaa-//p')"

results="$runtime/results"
: >"$results"

# ticks of thread(s) $2 of process $1 ("-" for none)
thread_ticks() {
    [ -n "$2" ] || { echo -; return; }
    tasks=
    for tid in $2; do tasks="$tasks $1/task/$tid"; done
    cpu_ticks $tasks
}
thread_share() { # ticks0 ticks1 t0 t1
    if [ "$1" = - ]; then echo -; else share "$@"; fi
}
# Writes to process $1's X connection, by thread $2's count of write calls.
x_writes() { awk '/^syscw:/ { print $2 }' "/proc/$1/task/$2/io"; }

# Ends the started process $1 (and waits for it); $started keeps the rest.
stop() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    started=$(echo "$started" | tr ' ' '\n' | grep -vx "$1" | paste -sd' ' -)
}

# Measures process $1 (threads: $2 GUI, $3 pass, $4 I/O) with the extra
# server $5 (or none) and the rate counter $6 (switches or writes, of thread
# $7); appends a row ROUND NAME to the results ($8 $9).
measure() {
    pid=$1 gui=$2 pass=$3 io=$4 extra=$5 counter=$6 counted=$7
    t0=$(now); p0=$(cpu_ticks "$pid"); x0=$(cpu_ticks "$xvfb_pid"); s0=$(cpu_ticks $server_pids)
    e0=-; [ -z "$extra" ] || e0=$(cpu_ticks "$extra")
    g0=$(thread_ticks "$pid" "$gui"); a0=$(thread_ticks "$pid" "$pass"); i0=$(thread_ticks "$pid" "$io")
    w0=$($counter "$pid" "$counted")
    sleep "$measure"
    t1=$(now); p1=$(cpu_ticks "$pid"); x1=$(cpu_ticks "$xvfb_pid"); s1=$(cpu_ticks $server_pids)
    e1=-; [ -z "$extra" ] || e1=$(cpu_ticks "$extra")
    g1=$(thread_ticks "$pid" "$gui"); a1=$(thread_ticks "$pid" "$pass"); i1=$(thread_ticks "$pid" "$io")
    w1=$($counter "$pid" "$counted")
    rate=$(awk -v a="$w0" -v b="$w1" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.1f", (b - a) / (t1 - t0) }')
    [ "${rate%.*}" -gt 0 ] || { echo "peer-cpu: round $8 $9: no spectrum was delivered" >&2; exit 2; }
    echo "$8 $9 $(share "$p0" "$p1" "$t0" "$t1") $(share "$x0" "$x1" "$t0" "$t1")" \
        "$(share "$s0" "$s1" "$t0" "$t1") $(thread_share "$e0" "$e1" "$t0" "$t1") $rate" \
        "$(thread_share "$g0" "$g1" "$t0" "$t1") $(thread_share "$a0" "$a1" "$t0" "$t1")" \
        "$(thread_share "$i0" "$i1" "$t0" "$t1")" >>"$results"
}

tonvista() { # round name span server
    use_server "$4"
    if [ "$4" = pulse ]; then
        server_pids=$pulse_pid
    else
        server_pids=$(cat "$runtime/pw-pipewire.pid" "$runtime/pw-wireplumber.pid" "$runtime/pw-pipewire-pulse.pid")
    fi
    live_settings tone.monitor "$3" 0 1 1
    "$binary" >"$runtime/$1-$2.log" 2>&1 &
    started=$!
    program_pid=$started
    wait_for_window --pid "$program_pid" || { echo "peer-cpu: round $1 $2: no window" >&2; exit 2; }
    sleep "$warmup"
    recording "$program_pid" || { echo "peer-cpu: round $1 $2: the program does not record" >&2; exit 2; }
    pass=$(pass_thread "$program_pid")
    [ -n "$pass" ] || { echo "peer-cpu: round $1 $2: no pass thread" >&2; exit 2; }
    xwd -silent -id "$window" -display "$DISPLAY" | convert xwd:- "png:$runtime/$1-$2.png"
    measure "$program_pid" "$program_pid" "$pass" "$(threads_named "$program_pid" tonvista-audio)" "" \
        switches "$pass" "$1" "$2"
    stop "$program_pid"
}

has_port() { jack_lsp | grep -qx "$1"; }
# Whether JACK client $1 has gone, ports and all.
gone() { ! jack_lsp | grep -q "^$1:"; }

# Whether the screenshot $1 of jaaa's window shows a peak in the upper
# fifth of its plot: its trace is blue on white, the tone 6 dB below full
# scale and the noise floor 90 dB further down.
shows_tone() {
    # shellcheck disable=SC2046 # width and height, two words
    convert "$1" -depth 8 rgb:- | python3 -c '
import sys
width, height = int(sys.argv[1]), int(sys.argv[2])
pixels = sys.stdin.buffer.read()[:3 * width * height // 5]
blue = any(pixels[i + 2] > 150 and max(pixels[i], pixels[i + 1]) < 100 for i in range(0, len(pixels), 3))
sys.exit(0 if blue else 1)
' $(identify -format '%w %h' "$1")
}

jaaa_scenario() { # round
    use_server pulse
    server_pids=$pulse_pid
    jackd -r -n "$jack_server" -d dummy -r 44100 -p 1024 >"$runtime/$1-jackd.log" 2>&1 &
    jackd_pid=$!
    started="$started $jackd_pid"
    wait_for has_port system:playback_1 || { echo "peer-cpu: round $1: jackd did not start" >&2; exit 2; }
    sink=$(pactl load-module module-jack-sink sink_name=jack server_name="$jack_server" client_name=pulse \
        channels=2 connect=no) || { echo "peer-cpu: round $1: no JACK sink" >&2; exit 2; }
    loopback=$(pactl load-module module-loopback source=tone.monitor sink=jack latency_msec=23 \
        source_dont_move=true sink_dont_move=true)
    jaaa -J -s "$jack_server" >"$runtime/$1-jaaa.log" 2>&1 &
    jaaa_pid=$!
    # Ended before the server, also by the clean-up.
    started="$jaaa_pid $started"
    wait_for has_port jaaa:in_2 || { echo "peer-cpu: round $1: jaaa has no inputs" >&2; exit 2; }
    jack_connect pulse:front-left jaaa:in_1
    jack_connect pulse:front-right jaaa:in_2
    wait_for_window --class Jaaa || { echo "peer-cpu: round $1: jaaa shows no window" >&2; exit 2; }
    if [ -n "${JAAA_BANDWIDTH:-}" ]; then
        # Its text field (bottom right), in which the bandwidth's button,
        # selected at start, takes a value; at the start of the field are
        # the digits of the value in use.
        xdotool mousemove --window "$window" 559 411 click 1
        xdotool key End
        for _ in 1 2 3 4 5 6 7 8 9 10; do xdotool key BackSpace; done
        xdotool type "$JAAA_BANDWIDTH"
        xdotool key Return
    fi
    sleep "$warmup"
    xwd -silent -id "$window" -display "$DISPLAY" | convert xwd:- "png:$runtime/$1-jaaa.png"
    shows_tone "$runtime/$1-jaaa.png" ||
        { echo "peer-cpu: round $1: jaaa does not show the tone (see $runtime/$1-jaaa.png)" >&2; exit 2; }
    measure "$jaaa_pid" "$jaaa_pid" "" "" "$jackd_pid" x_writes "$jaaa_pid" "$1" jaaa
    # Clients first, so that the server leaves nothing of theirs behind;
    # PulseAudio, whose unloading of a module is done after it answers,
    # would wait for a server that had gone.
    stop "$jaaa_pid"
    pactl unload-module "$loopback"
    pactl unload-module "$sink"
    for client in jaaa pulse; do
        wait_for gone "$client" || { echo "peer-cpu: round $1: JACK client $client does not leave" >&2; exit 2; }
    done
    stop "$jackd_pid"
}

sleep "$warmup"
t0=$(now); s0=$(cpu_ticks $server_pids)
sleep "$measure"
t1=$(now); s1=$(cpu_ticks $server_pids)
echo "0 baseline - - $(share "$s0" "$s1" "$t0" "$t1")" >>"$results"

round=1
while [ "$round" -le "$rounds" ]; do
    tonvista "$round" span1 1 pulse
    tonvista "$round" span6 6 pulse
    case "$servers" in
    *pipewire*)
        tonvista "$round" span1-pw 1 pipewire
        tonvista "$round" span6-pw 6 pipewire
        ;;
    esac
    jaaa_scenario "$round"
    round=$((round + 1))
done

cpu_model
echo "$versions"
echo "window: $measure s per figure after $warmup s of warm-up; % of one core"
status=0
python3 - "$results" <<'EOF' || status=$?
import sys
rows = [line.split() for line in open(sys.argv[1])]
base = float(next(r[4] for r in rows if r[1] == 'baseline'))
runs = [r for r in rows if r[1] != 'baseline']
rounds = sorted(set(r[0] for r in runs), key=int)
names = [n for n in ('span1', 'span6', 'span1-pw', 'span6-pw', 'jaaa') if any(r[1] == n for r in runs)]
print('PulseAudio with only the tone playing: %.2f %%' % base)
print('server: PulseAudio; -pw: pipewire + wireplumber + pipewire-pulse')
print('jaaa: its server figure carries module-loopback and module-jack-sink, which feed it;')
print('      jackd, the JACK server, on its own')
head = ('program', 'Xvfb', 'server', 'jackd', 'spectra/s', 'GUI', 'pass', 'I/O', 'other')
print('%-14s' % 'round' + ''.join('%10s' % h for h in head))
def with_other(values):
    known = [float(v) for v in values[5:8] if v != '-']
    # The process's ticks and its threads' are read a moment apart.
    return values + ['%.2f' % max(0.0, float(values[0]) - sum(known))]
def show(label, values):
    print('%-14s' % label + ''.join('%10s' % v for v in values))
table = {(r[0], r[1]): with_other(r[2:10]) for r in runs}
for rnd in rounds:
    for name in names:
        show('%s %s' % (rnd, name), table[rnd, name])
if any(float(table[rnd, 'jaaa'][0]) == 0 for rnd in rounds):
    print('peer-cpu: jaaa used no measurable CPU: a longer MEASURE is needed', file=sys.stderr)
    sys.exit(2)
mean = {}
for name in names:
    columns = zip(*(table[rnd, name] for rnd in rounds))
    mean[name] = ['-' if c[0] == '-' else '%.2f' % (sum(map(float, c)) / len(c)) for c in columns]
    show('mean %s' % name, mean[name])
figures = {key: [float(v) for v in values[:2]] for key, values in table.items()}
mean = {name: [float(v) for v in values[:2]] for name, values in mean.items()}
def ratios(f, suffix):
    span1, span6, jaaa = f['span1' + suffix], f['span6' + suffix], f['jaaa']
    return (span1[0] / jaaa[0], (span1[0] + span1[1]) / (jaaa[0] + jaaa[1]), span6[0] / jaaa[0])
def texts(suffix):
    return ('span1%s / jaaa' % suffix, '(span1%s + Xvfb) / (jaaa + Xvfb)' % suffix, 'span6%s / jaaa' % suffix)
print('%-36s' % 'ratios' + ''.join('%10s' % ('round %s' % rnd) for rnd in rounds) + '%10s' % 'mean')
for suffix in [s for s in ('', '-pw') if 'span1' + s in names]:
    per_round = [ratios({n: figures[rnd, n] for n in names}, suffix) for rnd in rounds]
    for i, text in enumerate(texts(suffix)):
        print('  %-34s' % text + ''.join('%10.2f' % rr[i] for rr in per_round) + '%10.2f' % ratios(mean, suffix)[i])
overall = ratios(mean, '')
missed = []
print('goals (on the means):')
for i, limit in enumerate((1.0, 1.2, 2.5)):
    met = overall[i] <= limit
    print('  %-34s %5.2f <= %.1f  %s' % (texts('')[i], overall[i], limit, 'met' if met else 'MISSED'))
    if not met:
        missed.append('%s: %.2f, goal %.1f' % (texts('')[i], overall[i], limit))
print()
for m in missed:
    print('GOAL MISSED:', m)
if not missed:
    print('all goals met')
sys.exit(1 if missed else 0)
EOF
exit "$status"
