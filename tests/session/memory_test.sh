#!/bin/sh
# A session server gives back what drops freed: after many variables are
# set and dropped (by their stem, or each in a burst of drops), the
# server's resident memory falls once it is idle, by at least a share of
# what the variables took; the interpreter keeps the rest for later sets. A ratio of /proc/PID/status's VmRSS, not a
# timing; skipped without /proc or under a sanitizer's allocator.
# Usage: memory_test.sh ZODER_SESSION WORK
ulimit -S -f 131072 || exit 1
zs="$1" work="$2"
failures=0
tmp="$work/m.$$"
rm -rf "$tmp"
mkdir -p "$tmp/x"
chmod 0700 "$tmp/x"
export XDG_RUNTIME_DIR="$tmp/x"
unset ZODER_SESSION
cleanup() {
    "$zs" stop -s mem >/dev/null 2>&1
    rm -rf "$tmp"
}
trap cleanup EXIT
trap "exit 1" TERM INT HUP
here=$(dirname "$0")
. "$here/checks.sh"
if [ -n "$ZODER_TEST_PRELOAD" ] || [ ! -r /proc/self/status ]; then
    echo "memory: skipped (no /proc, or a sanitizer's allocator)"
    echo "memory: all passed"
    exit 0
fi

rss() { sed -n 's/^VmRSS:[^0-9]*\([0-9]*\).*/\1/p' "/proc/$server/status"; }
peak() { sed -n 's/^VmHWM:[^0-9]*\([0-9]*\).*/\1/p' "/proc/$server/status"; }

# fill.rexx N [each]: sets S.1 to S.N; with "each", then drops them one
# by one (a burst of drops, which the give-back waits out).
cat >"$tmp/fill.rexx" <<'REXX'
parse arg n how .
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
do i = 1 to n
    call ZodErValue 'S.'i, 'value of' i
end
if ZodErValue('S.'n) \== 'value of' n then exit 1
if how == 'each' then do i = 1 to n
    call ZodErDrop 'S.'i
end
exit 0
REXX

# until the server holds at most 85% of what the variables added
given_back() {
    n=0
    until [ $(( ($(rss) - empty) * 100 )) -le $(($1 * 85)) ]; do
        n=$((n + 1))
        [ $n -gt 600 ] && { fail "$2: kept $(($(rss) - empty)) kB of the $1 kB the variables took"; return 1; }
        sleep 0.05
    done
}

expect "the start of the server" 0 "" -- "$zs" start -s mem
server=$("$zs" status -s mem | sed -n 's/.*pid \([0-9]*\),.*/\1/p')
[ -n "$server" ] || { fail "no pid in the status of the server"; exit 1; }
empty=$(rss)
ZODER_SESSION=mem regina "$tmp/fill.rexx" 200000 || fail "the sets of 200000 variables"
full=$(rss)
grown=$((full - empty))
[ "$grown" -gt 20000 ] || fail "200000 variables took only $grown kB"
expect "the variables set" 0 ", 200000 variables" -- "$zs" status -s mem
expect "the drop of the stem" 0 "" -- "$zs" drop -s mem S.
expect "the dropped stem's variables" 0 ", 0 variables" -- "$zs" status -s mem
given_back "$grown" "the stem's drop"
# What stays is used again: the same sets once more grow it by little;
# then each variable's own drop, the server left alone after the last.
ZODER_SESSION=mem regina "$tmp/fill.rexx" 200000 each || fail "the second sets and drops of 200000 variables"
expect "the variables dropped one by one" 0 ", 0 variables" -- "$zs" status -s mem
given_back "$grown" "the drops one by one"
again=$(peak)
[ $((again - empty)) -le $((grown + grown / 10)) ] || fail "the second sets took up to $((again - empty)) kB, the first $grown kB"
expect "the stop of the server" 0 "" -- "$zs" stop -s mem

[ $failures -eq 0 ] && echo "memory: all passed"
exit $failures
