#!/bin/sh
# Builds a measuring program against the program being measured:
#   bench/build-probe.sh SOURCE BINARY OUTPUT
# compiles SOURCE (a main of its own, in place of Source/main.cpp) and links
# OUTPUT with the exact commands of the tonvista target in the build folder
# of BINARY, against that folder's tonvista-core: the same flags, headers and
# code as the binary, whichever tree it was built from. Exits 2 on failure.
set -eu
source=$1
binary=$2
output=$3
build=$(dirname "$binary")
work="$output.build"
mkdir -p "$work"
ninja -C "$build" tonvista >"$work/ninja.log" 2>&1 || { cat "$work/ninja.log" >&2; exit 2; }
ninja -C "$build" -t commands tonvista >"$work/commands"
python3 - "$source" "$work" "$build" "$output" >"$work/build.sh" <<'PY' || exit 2
import shlex, sys
source, work, build, output = sys.argv[1:]
lines = open(work + '/commands').read().splitlines()
compile = next(l for l in lines if l.rstrip().endswith('Source/main.cpp'))
link = next(l for l in lines if ' -o tonvista ' in l)
def rewrite(line, out):
    words = shlex.split(line.replace(': && ', '').replace(' && :', ''))
    result, skip = [], False
    for w in words:
        if skip:
            skip = False
            continue
        if w in ('-MT', '-MF', '-o'):
            skip = True
            if w == '-o':
                result += ['-o', out]
            continue
        if w == '-MD' or w.startswith('CMakeFiles/tonvista.dir/'):
            continue
        result.append(w)
    return result
c = rewrite(compile, work + '/probe.o')
c[c.index('-c') + 1] = source
l = rewrite(link, output)
l.insert(l.index('-o'), work + '/probe.o')
print('set -e')
print('cd ' + shlex.quote(build))
print(' '.join(map(shlex.quote, c)))
print(' '.join(map(shlex.quote, l)))
PY
sh "$work/build.sh" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; echo "build-probe: could not build $output" >&2; exit 2; }
