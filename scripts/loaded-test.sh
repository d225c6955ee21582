#!/bin/sh
# scripts/loaded-test.sh [-r ROUNDS] [-b BUILD]: runs the CTest suite of the
# build folder BUILD (default build/, built already) with the test services,
# as ./test.sh does, while one busy loop per core (nproc) keeps every core
# busy. ROUNDS runs in a row (default 1), the services started afresh for
# each. Prints each round's time and result, with the tests that failed;
# each round's full output goes to BUILD/logs/loaded-ROUND.log. Exits with
# the first failed round's ctest status, 0 when every round passed. The busy
# loops are ended by their PIDs, the services stopped, whatever happens.
set -eu
cd "$(dirname "$0")/.."

usage() {
    echo "usage: scripts/loaded-test.sh [-r ROUNDS] [-b BUILD]"
}
rounds=1
build=build
while [ "$#" -gt 0 ]; do
    case "$1" in
    -r | --rounds) [ "$#" -ge 2 ] || { usage >&2; exit 2; }; rounds=$2; shift 2 ;;
    -b | --build) [ "$#" -ge 2 ] || { usage >&2; exit 2; }; build=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
    esac
done
case "$rounds" in
'' | *[!0-9]* | 0) echo "loaded-test.sh: ROUNDS must be a positive number" >&2; exit 2 ;;
esac
[ -f "$build/CTestTestfile.cmake" ] || {
    echo "loaded-test.sh: no test suite in $build/ (build it first)" >&2
    exit 2
}
build=$(cd "$build" && pwd)
# Its own runtime folder: a ./test.sh run's services are left alone.
runtime="$build/loaded-test-runtime"
logs="$build/logs"
mkdir -p "$logs"
. ./scripts/test-environment.sh

# The round runs in the background and is waited for, so that a signal is
# handled at once (sh defers its traps until a foreground command ends).
# ctest runs as the leader of a process group of its own, which holds the
# tests it starts: ending that group ends them too.
busy=""
round_pid=""
cleanup() {
    [ -z "$round_pid" ] || kill -TERM "-$round_pid" 2>/dev/null || true
    for pid in $busy; do
        kill "$pid" 2>/dev/null || true
    done
    ./scripts/stop-test-services.sh "$runtime"
}
trap cleanup EXIT
trap 'echo "loaded-test.sh: interrupted" >&2; exit 130' INT
trap 'echo "loaded-test.sh: ended" >&2; exit 143' TERM

cores=$(nproc)
for _ in $(seq "$cores"); do
    sh -c 'while :; do :; done' &
    busy="$busy $!"
done

elapsed() { # seconds -> m:ss
    printf '%d:%02d' $(($1 / 60)) $(($1 % 60))
}

echo "loaded-test.sh: $rounds round(s) of the suite in $build/ beside $cores busy loops"
result=0
round=1
while [ "$round" -le "$rounds" ]; do
    log="$logs/loaded-$round.log"
    started=$(date +%s)
    (start_test_services "$runtime" && exec setsid ctest --test-dir "$build" --output-on-failure -j "$cores") \
        >"$log" 2>&1 &
    round_pid=$!
    status=0
    wait "$round_pid" || status=$?
    round_pid=""
    ./scripts/stop-test-services.sh "$runtime"
    took=$(elapsed $(($(date +%s) - started)))
    if [ "$status" -eq 0 ]; then
        printf '  round %d: passed in %s   %s\n' "$round" "$took" "$log"
    else
        printf '  round %d: FAILED (status %d) in %s   %s\n' "$round" "$status" "$took" "$log"
        sed -n '/tests passed, /p; /^The following tests FAILED:/,$p' "$log" | sed 's/^/  | /'
        [ "$result" -ne 0 ] || result=$status
    fi
    round=$((round + 1))
done
exit "$result"
