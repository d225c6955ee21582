#!/bin/sh
# Installs what is missing, builds everything into build/, starts the
# services the tests need (a private PulseAudio server and an Xvfb display,
# all under build/test-runtime) and runs the tests. Exits non-zero when
# anything fails; the services are stopped whatever happens.
#
# Prints one line per stage with its result and time; each stage's full
# output goes to build/logs/STAGE.log. The first stage that fails ends the
# run, with the failed tests' output (or the end of its log) printed.
set -eu
cd "$(dirname "$0")"
logs="build/logs"
rm -rf "$logs"
mkdir -p "$logs"

elapsed() { # seconds -> m:ss
    printf '%d:%02d' $(($1 / 60)) $(($1 % 60))
}

# What a newcomer needs from a failed stage's log ($1): the output of each
# test CTest reports as failed, then the log's last lines (CTest's summary,
# a compiler's error, a script's own verdict). Of a QtTest program's output
# only the failing rows are shown: the messages of a row are held until its
# verdict and dropped when it passed; a row cut short by a crash shows all.
show_failure() {
    awk '
        function flush() { if (held != "") printf "%s", held; held = "" }
        function show(text) { print "  | " text; lastShown = NR }
        /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / && /\*\*\*/ { inFailure = 1; held = ""; show($0); next }
        inFailure && (/^ *Start +[0-9]+: / || /^ *[0-9]+\/[0-9]+ Test +#/ || /^[0-9]+% tests passed/) {
            flush(); inFailure = 0
        }
        { line[NR] = $0 }
        !inFailure { next }
        /^(\*\*\*\*\*\*\*\*\* |Totals: )/ { flush(); show($0); next }
        /^(PASS|SKIP) +: / { held = ""; failing = 0; next }
        /^(FAIL!|XPASS|QFATAL|BFAIL) *: / { flush(); show($0); failing = 1; next }
        /^[A-Z]+ +: / { failing = 0 }
        failing { show($0); next }
        { held = held "  | " $0 "\n"; lastShown = NR }
        END {
            flush()
            first = NR - 29
            if (first <= lastShown) first = lastShown + 1
            if (first < 1) first = 1
            if (lastShown && first <= NR) print "  | ..."
            for (i = first; i <= NR; ++i) print "  | " line[i]
        }' "$1"
}

# stage NAME COMMAND...: runs the command (a function of this script or a
# program) in this shell, its output into build/logs/NAME.log, and prints
# its line; a failure ends the run with the command's exit status.
run_start=$(date +%s)
stage() {
    name=$1
    shift
    log="$logs/$name.log"
    printf '  %-11s ' "$name"
    started=$(date +%s)
    status=0
    "$@" >"$log" 2>&1 || status=$?
    took=$(elapsed $(($(date +%s) - started)))
    if [ "$status" -eq 0 ]; then
        printf '%-7s %6s   %s\n' ok "$took" "$log"
        return 0
    fi
    printf '%-7s %6s   %s\n' FAILED "$took" "$log"
    show_failure "$log"
    echo "test.sh: the $name stage failed (exit status $status); full log: $log" >&2
    exit "$status"
}

build() {
    ./scripts/install-deps.sh &&
        cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null &&
        cmake --build build
}

runtime="$PWD/build/test-runtime"
. ./scripts/test-environment.sh
# Starts the services (their environment stays exported for the later
# stages) and runs the suite.
tests() {
    trap './scripts/stop-test-services.sh "$runtime"' EXIT INT TERM
    start_test_services "$runtime" || return 1
    ctest --test-dir build --output-on-failure -j "$(nproc)"
}

# A minute of the live program at span 1 with every spectrum shown: memory
# growth, delivered and dropped buffers, the GUI thread's longest stall.
soak() {
    TONVISTA="$PWD/build/tonvista" ./bench/soak.sh 60
}

# A minute of fuzzing of the audio-file reader (skipped without clang).
fuzzing() {
    FUZZ_BUILD_DIR="$PWD/build/fuzz-reader" ./scripts/fuzz-reader.sh 60
}

echo "test.sh: one line per stage; full output in $logs/"
stage build build
stage tests tests
stage soak soak
# The suite again under AddressSanitizer + UndefinedBehaviorSanitizer, and
# the threaded tests under ThreadSanitizer, in build-asan/ and build-tsan/.
stage sanitizers ./scripts/sanitizers.sh
# The Debian package: desktop file and metainfo valid, contents complete,
# installable, man pages render, lintian finds no error.
stage package ./scripts/check-package.sh "$PWD/build/package"
stage fuzzing fuzzing
echo "test.sh: every stage passed in $(elapsed $(($(date +%s) - run_start)))"
