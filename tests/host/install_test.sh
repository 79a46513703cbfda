#!/bin/sh
# Installs the build into a staging directory and uses it from elsewhere,
# as a user would: the add-on directory holds libzoder.so and the link
# libZODER.so, and a program in any directory loads it under either name.
# Usage: install_test.sh BUILD_DIR REXX_DIR
build="$1"
rexx="$2"
stage="${TMPDIR:-/tmp}/zoder-install-test.$$"
trap 'rm -rf "$stage"' EXIT
# A sanitizer build names its runtime in ZODER_TEST_PRELOAD, for regina only.
run_regina() { LD_PRELOAD="${ZODER_TEST_PRELOAD:-}" regina "$@"; }
DESTDIR="$stage" cmake --install "$build" >/dev/null || exit 1
addon=$(find "$stage" -name libzoder.so -printf '%h\n' | head -n 1)
[ -n "$addon" ] || { echo "FAIL: libzoder.so not installed"; exit 1; }
[ "$(readlink "$addon/libZODER.so")" = "libzoder.so" ] || { echo "FAIL: no link libZODER.so"; exit 1; }
find "$stage" -name zoder-run -path '*/bin/*' | grep -q . || { echo "FAIL: zoder-run not installed"; exit 1; }
cp "$rexx/one_library.rexx" "$stage/prog.rexx"
cd / || exit 1
REGINA_ADDON_DIR="$addon" REGINA_MACROS="$rexx/lib" run_regina "$stage/prog.rexx" || exit 1
# Loading under the upper-case name alone works too.
printf "call RxFuncAdd 'ZolLoadFuncs', 'ZODER', 'ZolLoadFuncs'\ncall ZolLoadFuncs\nif ZodErValue('X', 1) == 'ERROR:' & ZodErValue('X') == 1 then exit 0\nexit 1\n" >"$stage/upper.rexx"
REGINA_ADDON_DIR="$addon" run_regina "$stage/upper.rexx" || { echo "FAIL: load under ZODER"; exit 1; }
echo "install: all passed"
