#!/bin/sh
# The README as a user follows it: every REXX program it shows (a block
# whose first line is "/* NAME.rexx: ...") is saved under that name and must
# be the same as examples/NAME, where that exists; a block that names a file
# of the tree after its language ("```sh examples/NAME") must be that file,
# and is saved under its NAME too; every "$ regina ...", "$ zoder-run ..."
# or "$ sh ./NAME" command it shows is run in the directory of the saved
# files and must print exactly the lines shown under it ("$ cd" lines are
# the directory itself). Sessions started there live in a socket directory
# of the test's own.
# Usage: readme_test.sh SOURCE_DIR ZODER_RUN WORK_DIR ZODER_SESSION
# Every file written from here on stays under 64 MiB: a runaway writer
# is stopped at once (SIGXFSZ) instead of filling the disk.
ulimit -S -f 131072 || exit 1
src="$1"
run="$2"
work="$3/readme-test.$$"
zs="$4"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
[ -x "$zs" ] || { echo "FAIL no zoder-session given"; exit 1; }
rm -rf "$work"
mkdir -p "$work/bin" "$work/split" || exit 1
# Short, for the socket path's limit.
runtime=$(mktemp -d "${TMPDIR:-/tmp}/zoder-readme.XXXXXX") || exit 1
cleanup() {
    for name in demo default; do
        XDG_RUNTIME_DIR="$runtime" "$zs" stop -s "$name" >/dev/null 2>&1
    done
    rm -rf "$work" "$runtime"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
ln -s "$run" "$work/bin/zoder-run"
ln -s "$zs" "$work/bin/zoder-session"
# A sanitizer build names its runtime in ZODER_TEST_PRELOAD, for regina only.
printf '#!/bin/sh\nLD_PRELOAD="${ZODER_TEST_PRELOAD:-}" exec %s "$@"\n' "$(command -v regina)" >"$work/bin/regina"
chmod +x "$work/bin/regina"

awk -v out="$work/split" '
    /^```rexx$/ { inblock = 1; name = ""; next }
    /^```[a-z]+ [A-Za-z0-9_\/.-]+$/ {
        inblock = 2; name = $2; gsub(/\//, "%", name); next
    }
    inblock && /^```$/ {
        if (name != "") close(out (inblock == 2 ? "/file." : "/prog.") name)
        inblock = 0; next
    }
    inblock == 2 { print > (out "/file." name); next }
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

files=0
for file in "$work"/split/file.*; do
    [ -e "$file" ] || continue
    path=$(printf '%s' "${file##*/file.}" | tr '%' '/')
    files=$((files + 1))
    cp "$file" "$work/${path##*/}"
    cmp -s "$file" "$src/$path" || fail "the README's $path is not the file $path"
done
[ $files -ge 2 ] || fail "found $files files of the tree in the README"

commands=0
scripts=0
for file in "$work"/split/cmd.*; do
    [ -e "$file" ] || continue
    cmd=$(cat "$file")
    case "$cmd" in
        regina\ *|zoder-run\ *) ;;
        sh\ ./*) scripts=$((scripts + 1)) ;;
        *) continue ;;
    esac
    commands=$((commands + 1))
    want="$work/split/want.${file##*/cmd.}"
    (cd "$work" && PATH="$work/bin:$PATH" XDG_RUNTIME_DIR="$runtime" sh -c "$cmd") >"$work/got" 2>&1
    cmp -s "$work/got" "$want" || {
        fail "\$ $cmd printed:"; cat "$work/got"; echo "README shows:"; cat "$want"; }
done
[ $commands -ge 2 ] || fail "found $commands commands in the README"
[ $scripts -ge 1 ] || fail "found no shell script run in the README"
exit $failures
