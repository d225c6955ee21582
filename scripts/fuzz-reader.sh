#!/bin/sh
# Fuzzes the audio-file reader with libFuzzer for a bounded time.
#   scripts/fuzz-reader.sh [SECONDS]      (default 60)
# Builds into $FUZZ_BUILD_DIR (default build/fuzz-reader), seeds the corpus
# with small files written by sox and fails when the fuzzer finds a crash;
# the crashing input is left in that folder. Without clang++ or its fuzzer
# runtime it says so and does nothing.
set -eu

seconds=${1:-60}
case $seconds in
'' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_BUILD_DIR:-$root/build/fuzz-reader}

cxx=""
for candidate in clang++ clang++-14; do
    if command -v "$candidate" >/dev/null 2>&1; then cxx=$candidate; break; fi
done
if [ -z "$cxx" ]; then
    echo "fuzz-reader: clang++ is not installed; nothing to do"
    exit 0
fi
if ! pkg-config --exists Qt6Core; then
    echo "fuzz-reader: Qt6Core is not installed (scripts/install-deps.sh)" >&2
    exit 1
fi

mkdir -p "$out"
# A tiny target tells whether the fuzzer runtime is there.
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
    >"$out/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer "$out/probe.cpp" -o "$out/probe" >/dev/null 2>&1; then
    rm -f "$out/probe.cpp" "$out/probe"
    echo "fuzz-reader: clang's fuzzer runtime is missing (libclang-rt-14-dev); nothing to do"
    exit 0
fi
rm -f "$out/probe.cpp" "$out/probe"

echo "fuzz-reader: building with $cxx"
# shellcheck disable=SC2046
"$cxx" -std=c++20 -g -O1 -fPIC -Wall -Wextra \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/Source" $(pkg-config --cflags Qt6Core) \
    "$root/tests/fuzz/fuzz_AudioFileFormat.cpp" "$root/Source/platform/AudioFileFormat.cpp" \
    $(pkg-config --libs Qt6Core) -o "$out/fuzz_AudioFileFormat"

seeds=$out/seeds
mkdir -p "$seeds" "$out/corpus"
if command -v sox >/dev/null 2>&1; then
    make_seed() { # name, sox options...
        name=$1
        shift
        [ -s "$seeds/$name" ] || sox -n "$@" "$seeds/$name" synth 0.002 sine 440 2>/dev/null || true
    }
    make_seed s16.wav -r 44100 -c 2 -b 16
    make_seed u8.wav -r 8000 -c 1 -e unsigned-integer -b 8
    make_seed s24-6ch.wav -r 96000 -c 6 -b 24
    make_seed f32.wav -r 48000 -c 2 -e floating-point -b 32
    make_seed ulaw.wav -r 8000 -c 1 -e u-law
    make_seed alaw.wav -r 8000 -c 2 -e a-law
    make_seed ima.wav -r 11025 -c 1 -e ima-adpcm
    make_seed ms.wav -r 22050 -c 2 -e ms-adpcm
    make_seed s16.aiff -r 44100 -c 2 -b 16
    make_seed s8.aiff -r 11111 -c 1 -b 8
    make_seed none.aifc -r 22050 -c 2 -b 16 -t aifc
    make_seed fl32.aifc -r 48000 -c 1 -e floating-point -b 32 -t aifc
    make_seed fl64.aifc -r 96000 -c 2 -e floating-point -b 64 -t aifc
else
    echo "fuzz-reader: sox is not installed; starting without seeds"
fi

echo "fuzz-reader: fuzzing for $seconds s"
if (cd "$out" && ./fuzz_AudioFileFormat -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/" corpus seeds); then
    echo "fuzz-reader: no crash in $seconds s"
else
    echo "fuzz-reader: the fuzzer failed; the input is in $out (crash-*, leak-*, timeout-*)" >&2
    exit 1
fi
