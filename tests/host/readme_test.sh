#!/bin/sh
# The README as a user follows it: every REXX program it shows (a block
# whose first line is "/* NAME.rexx: ...") is saved under that name and must
# be the same as examples/NAME, where that exists; every "$ regina ..." or
# "$ zoder-run ..." command it shows is run in the directory of the saved
# programs and must print exactly the lines shown under it ("$ cd" lines are
# the directory itself).
# Usage: readme_test.sh SOURCE_DIR ZODER_RUN WORK_DIR
src="$1"
run="$2"
work="$3/readme-test.$$"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
rm -rf "$work"
mkdir -p "$work/bin" "$work/split" || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
ln -s "$run" "$work/bin/zoder-run"
# A sanitizer build names its runtime in ZODER_TEST_PRELOAD, for regina only.
printf '#!/bin/sh\nLD_PRELOAD="${ZODER_TEST_PRELOAD:-}" exec %s "$@"\n' "$(command -v regina)" >"$work/bin/regina"
chmod +x "$work/bin/regina"

awk -v out="$work/split" '
    /^```rexx$/ { inblock = 1; name = ""; next }
    inblock && /^```$/ { inblock = 0; if (name != "") close(out "/prog." name); next }
    inblock {
        if (name == "" && match($0, /^\/\* [A-Za-z0-9_]+\.rexx:/))
            name = substr($0, 4, RLENGTH - 4)
        if (name != "") print > (out "/prog." name)
        next
    }
    /^    \$ / {
        cmd = substr($0, 7)
        if (cmd ~ /^cd /) { incmd = 0; next }
        n++; incmd = 1
        print cmd > (out "/cmd." n); close(out "/cmd." n)
        printf "" > (out "/want." n)
        next
    }
    incmd && /^    / { print substr($0, 5) >> (out "/want." n); next }
    { if (incmd) close(out "/want." n); incmd = 0 }
' "$src/README.md"

programs=0
for file in "$work"/split/prog.*; do
    [ -e "$file" ] || continue
    name=${file##*/prog.}
    programs=$((programs + 1))
    cp "$file" "$work/$name"
    if [ -e "$src/examples/$name" ] && ! cmp -s "$file" "$src/examples/$name"; then
        fail "the README's $name differs from examples/$name"
    fi
done
[ $programs -ge 2 ] || fail "found $programs programs in the README"

commands=0
for file in "$work"/split/cmd.*; do
    [ -e "$file" ] || continue
    cmd=$(cat "$file")
    case "$cmd" in
        regina\ *|zoder-run\ *) ;;
        *) continue ;;
    esac
    commands=$((commands + 1))
    want="$work/split/want.${file##*/cmd.}"
    (cd "$work" && PATH="$work/bin:$PATH" sh -c "$cmd") >"$work/got" 2>&1
    cmp -s "$work/got" "$want" || {
        fail "\$ $cmd printed:"; cat "$work/got"; echo "README shows:"; cat "$want"; }
done
[ $commands -ge 2 ] || fail "found $commands commands in the README"
exit $failures
