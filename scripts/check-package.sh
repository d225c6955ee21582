#!/bin/sh
# Builds the Debian package in its own build folder ($1, by default
# build/package), validates the desktop file, the AppStream metadata and the
# icon, checks that the package holds the programs, their manual pages, the
# licence and the desktop integration files, that the manual pages render
# without a warning, that lintian (when installed) finds no error and that
# apt-get can resolve its dependencies. Exits non-zero when anything fails.
set -eu
cd "$(dirname "$0")/.."
build="${1:-$PWD/build/package}"
mkdir -p "$build"

fail() {
    echo "check-package: $*" >&2
    exit 1
}

desktop_file=Resources/tonvista.desktop
metainfo=Resources/io.github.tonvista.Tonvista.metainfo.xml
icon=Resources/tonvista.svg

desktop-file-validate "$desktop_file" || fail "$desktop_file is not valid"
appstreamcli validate --no-net --no-color "$metainfo" >"$build/appstream.log" 2>&1 ||
    { cat "$build/appstream.log" >&2; fail "$metainfo is not valid"; }
rsvg-convert -w 48 -h 48 "$icon" -o "$build/icon-48.png" || fail "$icon does not render"

# Installed under /usr, where the package puts it, with Debian's doc folder,
# so that the README address the program is built with is where the package
# installs the README. Tests and benchmarks are not packaged.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_DOCDIR=share/doc/tonvista \
    -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
rm -f "$build"/tonvista_*.deb
cmake --build "$build" --target package >"$build/package.log" 2>&1 ||
    { cat "$build/package.log" >&2; fail "the package did not build"; }

set -- "$build"/tonvista_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "expected one tonvista_*.deb in $build"
deb="$1"

contents="$(dpkg-deb -c "$deb")"
for path in \
    ./usr/bin/tonvista \
    ./usr/bin/tonvista-inspect \
    ./usr/share/doc/tonvista/README.md \
    ./usr/share/doc/tonvista/copyright \
    ./usr/share/doc/tonvista/changelog.gz \
    ./usr/share/man/man1/tonvista.1.gz \
    ./usr/share/man/man1/tonvista-inspect.1.gz \
    ./usr/share/applications/tonvista.desktop \
    ./usr/share/icons/hicolor/scalable/apps/tonvista.svg \
    ./usr/share/metainfo/io.github.tonvista.Tonvista.metainfo.xml; do
    printf '%s\n' "$contents" | awk '{ print $NF }' | grep -qx "$path" ||
        fail "$deb lacks $path"
done

# The pages as installed, rendered as man shows them; troff's warnings (an
# unknown macro or escape, a line that cannot be set) fail the check.
unpacked="$build/unpacked"
rm -rf "$unpacked"
dpkg-deb -x "$deb" "$unpacked"
for page in "$unpacked"/usr/share/man/man1/*.1.gz; do
    warnings="$build/$(basename "$page" .gz).warnings"
    MANWIDTH=80 man --warnings -l "$page" >/dev/null 2>"$warnings" && [ ! -s "$warnings" ] ||
        { cat "$warnings" >&2; fail "$(basename "$page") does not render cleanly"; }
done

# Lintian's errors fail the check; its warnings are left in the log.
if command -v lintian >/dev/null 2>&1; then
    lintian_log="$build/lintian.log"
    lintian --info "$deb" >"$lintian_log" 2>&1 ||
        { cat "$lintian_log" >&2; fail "lintian finds errors in $deb"; }
    grep '^[WE]: ' "$lintian_log" || true
else
    echo "check-package: lintian is not installed; the package is not linted"
fi

depends="$(dpkg-deb -f "$deb" Depends)"
for library in libqt6widgets6 libqt6svg6 libpulse0 libfftw3-single3; do
    printf '%s\n' "$depends" | grep -q "$library" ||
        fail "$deb does not depend on $library (Depends: $depends)"
done

simulation="$build/apt-simulate.log"
apt-get install --simulate --no-install-recommends "$deb" >"$simulation" 2>&1 ||
    { cat "$simulation" >&2; fail "apt-get cannot install $deb"; }
grep -q '^Inst tonvista ' "$simulation" || grep -q 'tonvista is already the newest version' "$simulation" ||
    { cat "$simulation" >&2; fail "apt-get would not install tonvista"; }

echo "check-package: $deb is complete and installable"
