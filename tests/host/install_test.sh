#!/bin/sh
# Installs the build into a staging directory (DESTDIR) as a user would:
# - the add-on directory holds libzoder.so and the link libZODER.so, and it
#   is the directory that regina itself searches, with no REGINA_ADDON_DIR;
# - regina finds the package there under either name (tried for real, with
#   the staged directory mounted over the system one in a private mount
#   namespace, where this runs as root and may unshare);
# - the manual pages are installed and read by man;
# - the uninstall target removes every file the install manifest lists and
#   every directory the install made, and keeps the directories that were
#   there before, even empty.
# Usage: install_test.sh BUILD_DIR REXX_DIR WORK_DIR
# Every file written from here on stays under 64 MiB: a runaway writer
# is stopped at once (SIGXFSZ) instead of filling the disk.
ulimit -S -f 131072 || exit 1
build="$1"
rexx="$2"
stage="$3/zoder-install-test.$$"
manifest="$build/install_manifest.txt"
dirs="$build/install_dirs.txt"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
rm -rf "$stage" "$stage.manifest" "$stage.dirs"
mkdir -p "$stage" || exit 1
# The test's own install must not replace the lists of a real one.
[ -f "$manifest" ] && cp "$manifest" "$stage.manifest"
[ -f "$dirs" ] && cp "$dirs" "$stage.dirs"
rm -f "$dirs"
cleanup() {
    rm -rf "$stage"
    if [ -f "$stage.manifest" ]; then mv "$stage.manifest" "$manifest"; else rm -f "$manifest"; fi
    if [ -f "$stage.dirs" ]; then mv "$stage.dirs" "$dirs"; else rm -f "$dirs"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
# A sanitizer build names its runtime in ZODER_TEST_PRELOAD, for regina only.
run_regina() { LD_PRELOAD="${ZODER_TEST_PRELOAD:-}" regina "$@"; }
unset REGINA_ADDON_DIR

# Directories there before, as on a fresh system: the prefix's bin and
# man, Regina's add-on directory (libregina3's).
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
before="$prefix/bin $prefix/share/man $(sed -n 's/^ZODER_ADDON_DIR:PATH=//p' "$build/CMakeCache.txt")"
for dir in $before; do mkdir -p "$stage/root$dir"; done
(cd "$stage/root" && find . -type d | sort) >"$stage/before"
DESTDIR="$stage/root" cmake --install "$build" >/dev/null || exit 1
lib=$(find "$stage/root" -name libzoder.so)
[ -n "$lib" ] || { echo "FAIL: libzoder.so not installed"; exit 1; }
addon=${lib%/libzoder.so}
addon=${addon#"$stage/root"}
[ "$(readlink "$stage/root$addon/libZODER.so")" = "libzoder.so" ] || fail "no link libZODER.so"

# The directory regina searches: the first file it tries for a library that
# does not exist, as the dynamic loader reports it.
printf "call RxFuncAdd 'ZoderProbe', 'zoderaddonprobe', 'ZoderProbe'\n" >"$stage/probe.rexx"
searched=$(LD_DEBUG=files run_regina "$stage/probe.rexx" 2>&1 |
           sed -n 's|.*file=\(/[^ ]*\)/libzoderaddonprobe\.so .*|\1|p' | head -n 1)
[ -n "$searched" ] || fail "cannot tell which directory regina searches"
[ "$addon" = "$searched" ] || fail "installed into $addon, regina searches $searched"

# Loading under both names from the installed place, with no REGINA_ADDON_DIR.
for name in zoder ZODER; do
    printf "%s\n" "if RxFuncAdd('ZolLoadFuncs', '$name', 'ZolLoadFuncs') \\= 0 then do" \
        "    say 'load failed:' RxFuncErrMsg(); exit 1; end" \
        "call ZolLoadFuncs" \
        "if ZodErValue('X', 1) == 'ERROR:' & ZodErValue('X') == 1 then exit 0" \
        "exit 1" >"$stage/load_$name.rexx"
done
# Where a private mount namespace can be had (root, namespaces allowed, a
# root that is a mount point: not in every chroot), regina loads the
# package from the installed place itself, the staged directory mounted
# over the system one.
in_namespace() {  # in_namespace COMMAND...: runs it with the mount in place
    unshare -m sh -c 'mount --make-rprivate / && mount --bind "$1" "$2" && shift 2 && exec "$@"' \
        sh "$stage/root$addon" "$addon" "$@"
}
if [ -d "$addon" ] && (cd / && in_namespace true) 2>/dev/null; then
    for name in zoder ZODER; do
        (cd / && in_namespace env LD_PRELOAD="${ZODER_TEST_PRELOAD:-}" regina "$stage/load_$name.rexx") ||
            fail "regina does not load the installed package as $name"
    done
else
    echo "note: no private mount namespace here; loading tried through REGINA_ADDON_DIR only"
fi
for name in zoder ZODER; do
    (cd / && REGINA_ADDON_DIR="$stage/root$addon" run_regina "$stage/load_$name.rexx") ||
        fail "load as $name through REGINA_ADDON_DIR"
done
cp "$rexx/one_library.rexx" "$stage/prog.rexx"
(cd / && REGINA_ADDON_DIR="$stage/root$addon" REGINA_MACROS="$rexx/lib" run_regina "$stage/prog.rexx") ||
    fail "one_library.rexx"

run=$(find "$stage/root" -name zoder-run -path '*/bin/*')
[ -n "$run" ] || fail "zoder-run not installed"
for page in man1/zoder-run.1.gz man7/zoder.7.gz; do
    file=$(find "$stage/root" -path "*/man/$page")
    if [ -z "$file" ]; then
        fail "$page not installed"
    elif command -v man >/dev/null; then
        MANWIDTH=80 man -l "$file" 2>&1 | grep -q 'NAME' || fail "man cannot read $page"
    fi
done

# Every exported function's name opens zoder(7), and apropos finds it.
mandir=$(dirname "$(dirname "$(find "$stage/root" -path '*/man/man7/zoder.7.gz')")")
names=$(sed -n 's/^ *X(\([A-Za-z0-9_]*\)).*/\1/p' "$(dirname "$0")/../../package/function_table.h")
[ -n "$names" ] || fail "no function names in the table"
for name in $names; do
    [ "$(readlink "$mandir/man7/$name.7.gz")" = zoder.7.gz ] || fail "$name.7.gz is no link to zoder.7.gz"
    if command -v man >/dev/null; then
        MANWIDTH=80 man -M "$mandir" "$name" 2>/dev/null | grep -q "^ *zoder, *ZodErValue" ||
            fail "man $name does not open zoder(7)"
        # What mandb indexes for apropos.
        lexgrog "$mandir/man7/zoder.7.gz" | grep -q "\"$name - " ||
            fail "zoder(7)'s NAME lacks $name, so apropos cannot find it"
    fi
done

# Uninstall as the README says: what is left is what was there before.
grep -q '/libZODER.so$' "$manifest" || fail "the install manifest lacks libZODER.so"
DESTDIR="$stage/root" cmake --build "$build" --target uninstall >"$stage/out" 2>&1 ||
    { fail "uninstall:"; cat "$stage/out"; }
left=$(find "$stage/root" ! -type d)
[ -z "$left" ] || fail "files left after the uninstall: $left"
(cd "$stage/root" && find . -type d | sort) >"$stage/after"
cmp -s "$stage/before" "$stage/after" ||
    { fail "directories before the install and after the uninstall differ:"; diff "$stage/before" "$stage/after"; }
[ -e "$dirs" ] && fail "the uninstall left its list of directories"

[ $failures -eq 0 ] && echo "install: all passed"
exit $failures
