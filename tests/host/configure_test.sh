#!/bin/sh
# The configure step finds Regina's add-on directory by asking regina, and
# stops when regina cannot tell it, instead of installing where Regina
# never looks.
# Usage: configure_test.sh SOURCE_DIR WORK_DIR
# Every file written from here on stays under 64 MiB: a runaway writer
# is stopped at once (SIGXFSZ) instead of filling the disk.
ulimit -S -f 131072 || exit 1
src="$1"
work="$2/configure-test.$$"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
rm -rf "$work"
mkdir -p "$work" || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

# A "regina" that runs no program: nothing to learn the directory from.
cmake -S "$src" -B "$work/mute" -DZODER_TESTS=OFF -DREGINA_PROGRAM=/bin/true >"$work/out" 2>&1 &&
    fail "configure went on with a regina that tells nothing"
grep -q "Cannot tell which directory" "$work/out" || { fail "no message:"; cat "$work/out"; }

# An add-on directory given by hand is taken as it is, without asking.
cmake -S "$src" -B "$work/given" -DZODER_TESTS=OFF -DREGINA_PROGRAM=/bin/true \
    -DZODER_ADDON_DIR=/opt/addons >"$work/out" 2>&1 || { fail "configure with ZODER_ADDON_DIR:"; cat "$work/out"; }
grep -q '^ZODER_ADDON_DIR:PATH=/opt/addons$' "$work/given/CMakeCache.txt" 2>/dev/null ||
    fail "ZODER_ADDON_DIR given by hand was not kept"
# Tests left out when asked, with GoogleTest at hand; without it the
# default configures an install without the tests, and says so; asked for,
# the tests need it. One tree, configured again each time.
cmake -S "$src" -B "$work/t" -DZODER_TESTS=OFF >"$work/out" 2>&1 || { fail "configure with tests off:"; cat "$work/out"; }
[ -e "$work/t/tests" ] && fail "tests configured with ZODER_TESTS=OFF"
cmake -S "$src" -B "$work/t" -DZODER_TESTS=AUTO -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/out" 2>&1 ||
    { fail "configure without GoogleTest:"; cat "$work/out"; }
grep -q "Tests not built: GoogleTest not found" "$work/out" || { fail "no note that tests are left out:"; cat "$work/out"; }
[ -e "$work/t/tests" ] && fail "tests configured without GoogleTest"
grep -q '^zoder-run:' "$work/t/Makefile" 2>/dev/null || fail "no zoder-run to build without GoogleTest"
cmake -S "$src" -B "$work/t" -DZODER_TESTS=ON >"$work/out" 2>&1 &&
    fail "ZODER_TESTS=ON configured without GoogleTest"
exit $failures
