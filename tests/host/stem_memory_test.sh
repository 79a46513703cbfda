#!/bin/sh
# A stem set copies its value into every tail: 1,000 tails and a value of
# 1 MiB want 1 GB, which 800 MB of address space (prlimit) does not hold;
# 100 tails do fit. In process (regina under the limit) and in a session
# (its server under the limit), the set without room is refused, changes
# nothing, and the process and the session go on.
# Usage: stem_memory_test.sh ZODER_SESSION HOST_DIR REXX_LIB_DIR WORK
zs="$1" dir="$2" lib="$3" work="$4"
# A sanitizer runtime reserves far more address space than the limit allows.
if [ -n "${ZODER_TEST_PRELOAD:-}" ]; then
    echo "stem_memory: skipped under a sanitizer"
    exit 0
fi
limit=800000000
. "$dir/session_scratch.sh"
session_scratch stem
export REGINA_MACROS="$lib"
# One malloc arena for every thread: the address space a thread's own arena
# reserves would otherwise decide, at random, what room is left.
export MALLOC_ARENA_MAX=1
ulimit -f 100000
cases="1000 1048576 REFUSED
100 1048576 FITS"

# runs LABEL COMMAND...: the program's verdict for each case
runs() {
    label=$1
    shift
    echo "$cases" | while read -r tails bytes want; do
        "$@" "$dir/stem_memory.rexx" "$tails" "$bytes" "$want" >"$tmp/out" 2>&1
        status=$?
        if [ $status -ne 0 ] || ! grep -q "stem_memory $tails $bytes $want: passed" "$tmp/out"; then
            echo "FAIL $label, $tails tails: exit status $status"
            sed 's/^/    /' "$tmp/out"
        fi
    done >"$tmp/verdict"
    if [ -s "$tmp/verdict" ]; then
        cat "$tmp/verdict"
        failures=$((failures + 1))
    fi
}

runs "in process" prlimit --as=$limit regina

# The server alone under the limit (the client is not).
prlimit --as=$limit "$zs" start -s "$session" >/dev/null || fail "the session did not start"
pid=$("$zs" status -s "$session" | sed -n 's/.*running, pid \([0-9]*\),.*/\1/p')
[ -n "$pid" ] || fail "no server pid"
ZODER_SESSION=$session runs "in a session" regina
# The shell's set: refused, said so, and nothing changed.
ZODER_SESSION=$session regina "$dir/stem_memory.rexx" 1000 0 TAILS || fail "the tails were not set"
got=$(head -c 1048576 /dev/zero | "$zs" set -s "$session" -v S. - 2>&1)
status=$?
[ $status -eq 4 ] || fail "the shell's stem set: exit status $status ($got)"
echo "$got" | grep -q "the session refused the set of 'S.'" || fail "the shell's stem set said: $got"
got=$("$zs" get -s "$session" S.1000)
[ "$got" = v1000 ] || fail "the shell's refused stem set changed a tail: $got"
# What the shell's set says beside it: a new tail under the stem's value,
# that tail again, and a stem set with room.
for step in "S.NEW x new" "S.NEW y replaced" "S. z replaced"; do
    set -- $step
    got=$("$zs" set -s "$session" -v "$1" "$2" 2>&1)
    [ "$got" = "$3" ] || fail "the shell's set of $1: '$got', expected '$3'"
done
"$zs" status -s "$session" >"$tmp/status" 2>&1
grep -q "running, pid $pid," "$tmp/status" || { fail "the server did not go on:"; cat "$tmp/status"; }

if [ $failures -eq 0 ]; then echo "stem_memory: all passed"; else exit 1; fi
