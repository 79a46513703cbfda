#!/bin/sh
# The Debian package of the normal build: built by the deb target, checked
# by lintian (no error, no warning), holding the files an install holds.
set -e
cd "$(dirname "$0")/../.."
. scripts/deps.sh
zoder_ensure_packages $ZODER_BUILD_PACKAGES lintian
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
deb=$(cmake --build build --target deb 2>&1 | sed -n 's/^Debian package: //p')
[ -f "$deb" ] || { echo "FAIL: no Debian package built"; exit 1; }
case "$deb" in
    */zoder_[0-9]*.[0-9]*.[0-9]*_"$(dpkg --print-architecture)".deb) ;;
    *) echo "FAIL: $deb is not named as Debian names packages"; exit 1 ;;
esac
# lintian leaves files of its own in TMPDIR: give it one in the build tree.
TMPDIR="$PWD/build/lintian-tmp"
export TMPDIR
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
trap 'rm -rf "$TMPDIR"' EXIT
lintian --fail-on error,warning "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error,warning "$deb" >/dev/null 2>&1 || { echo "FAIL: lintian reports errors or warnings"; exit 1; }
contents=$(dpkg-deb -c "$deb")
addon=$(sed -n 's/^ZODER_ADDON_DIR:PATH=//p' build/CMakeCache.txt)
for file in ".$addon/libzoder.so" ".$addon/libZODER.so -> libzoder.so" ./usr/bin/zoder-run \
            ./usr/bin/zoder-session ./usr/share/man/man1/zoder-session.1.gz \
            ./usr/share/man/man1/zoder-run.1.gz ./usr/share/man/man7/zoder.7.gz \
            ./usr/share/doc/zoder/copyright ./usr/share/doc/zoder/changelog.gz \
            "./usr/share/man/man7/ZodErValue.7.gz -> zoder.7.gz"; do
    echo "$contents" | grep -q -F " $file" || { echo "FAIL: the package lacks $file"; exit 1; }
done
# libregina3 of the series the add-on directory is for, below the next.
series=${addon##*/}
next="${series%%.*}.$((${series#*.} + 1))"
depends=$(dpkg-deb -f "$deb" Depends)
regina=$(echo "$depends" | tr ',' '\n' | sed -n 's/^ *\(libregina3 .*\)/\1/p' | tr '\n' ';')
[ "$regina" = "libregina3 (>= $series);libregina3 (<< $next);" ] ||
    { echo "FAIL: Depends does not tie libregina3 to $series: $depends"; exit 1; }
for text in "$(dpkg-deb -f "$deb" Description)" "$(dpkg-deb --fsys-tarfile "$deb" |
        tar -xOf - ./usr/share/doc/zoder/changelog.gz | gzip -dc)"; do
    echo "$text" | grep -q zoder-session || { echo "FAIL: zoder-session not named in: $text"; exit 1; }
done
# A plain cpack would leave out the dependencies: it refuses, pointing to
# the target.
plain=$(cd build && cpack -G DEB 2>&1) && { echo "FAIL: a plain cpack built a package"; exit 1; }
echo "$plain" | grep -q -- "--target deb" || { echo "FAIL: a plain cpack does not point to the deb target: $plain"; exit 1; }
echo "package: $deb passes lintian"
