#!/bin/sh
# Sanitizer runs, called by ./test.sh after the ordinary tests, with the test
# services running and their environment exported:
#  - the program and every test built with AddressSanitizer and
#    UndefinedBehaviorSanitizer into build-asan/, and the whole CTest suite
#    run there (tst_application starts build-asan/tonvista, so the program
#    itself runs instrumented as well). float-cast-overflow is named on its
#    own: GCC's "undefined" leaves out float-to-integer conversions out of
#    range, and those are where outside values (settings, samples) turn into
#    undefined behaviour;
#  - the tests that run the capture, the pass and the views on several
#    threads built with ThreadSanitizer into build-tsan/ and run there.
# Any sanitizer report, from a test or from a program a test starts, fails
# the run. Reports are written to build-*/sanitizer-reports/ and printed.
set -eu
cd "$(dirname "$0")/.."
root="$PWD"
jobs="$(nproc)"

# The tests that exercise other threads: the capture -> pass -> views
# pipeline fed from other threads, the oscilloscope hand-off, the device
# started and stopped under a live stream, and the settings writer.
threaded_tests="tst_threads tst_capture tst_oscopeView tst_pulseAudio tst_settings tst_audioFileFormat"

# Prints the reports found in folder $1 and fails when there are any.
check_reports() {
    found=0
    for report in "$1"/*; do
        [ -f "$report" ] || continue
        found=1
        echo "sanitizers: report in $report:" >&2
        cat "$report" >&2
    done
    return "$found"
}

# Reports of this run only.
fresh_reports() {
    rm -rf "$1"
    mkdir -p "$1"
}

status=0

# --- AddressSanitizer and UndefinedBehaviorSanitizer: everything.
asan_checks="address,undefined,float-cast-overflow"
asan_flags="-fsanitize=$asan_checks -fno-omit-frame-pointer -fno-sanitize-recover=all"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_CXX_FLAGS="$asan_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$asan_checks" >/dev/null
cmake --build build-asan

asan_reports="$root/build-asan/sanitizer-reports"
fresh_reports "$asan_reports"
# log_path sends every report, the started program's included, to a file of
# its own (name.pid), so that a report is seen even where a test only looks
# at the program's window. Leak checking is on: leaks fail the run too.
# Each test runs on its own; two tests on the shared sound server wait for
# each other as in the ordinary run.
if ! ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:log_path=$asan_reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$asan_reports/ubsan" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"; then
    status=1
fi
check_reports "$asan_reports" || status=1

# --- ThreadSanitizer: the threaded tests.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
# shellcheck disable=SC2086
cmake --build build-tsan --target $threaded_tests

tsan_reports="$root/build-tsan/sanitizer-reports"
fresh_reports "$tsan_reports"
# tests/tsan.supp ignores only what Qt's uninstrumented libraries do inside
# themselves. QProcess forks the test to start pactl and the like; the child
# only runs exec, hence die_after_fork=0.
tsan_options="halt_on_error=1:exitcode=66:die_after_fork=0:second_deadlock_stack=1"
tsan_options="$tsan_options:suppressions=$root/tests/tsan.supp:log_path=$tsan_reports/tsan"
# shellcheck disable=SC2086
if ! TSAN_OPTIONS="$tsan_options" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
        -R "^($(echo $threaded_tests | tr ' ' '|'))\$"; then
    status=1
fi
check_reports "$tsan_reports" || status=1

if [ "$status" -ne 0 ]; then
    echo "sanitizers: FAILED (reports above)" >&2
else
    echo "sanitizers: no reports"
fi
exit "$status"
