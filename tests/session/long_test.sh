#!/bin/sh
# The longest slices of a dump, end to end (gigabytes of memory and disk:
# registered only in the long stage's build, scripts/test.d/50-long.sh).
# A value just short of a frame's bound, then the
# largest value: the walk may not put both in one slice past what the
# shell accepts, and they come back whole over dump, stop, start and load.
# Usage: long_test.sh ZODER_SESSION WORK
zs="$1" work="$2"
failures=0
export LC_ALL=C
cleanup() {
    "$zs" stop -s long >/dev/null 2>&1
    rm -rf "$tmp"
}
. "$(dirname "$0")/checks.sh"
scratch long
# A runaway dump fails fast: no file here grows past 3 GiB.
ulimit -f 6291456
largest=2147483638
"$zs" start -s long >/dev/null || { echo "FAIL start"; exit 1; }
head -c 1048545 /dev/zero | tr '\0' a | "$zs" set -s long A - || fail "set of about 1 MiB"
head -c $largest /dev/zero | tr '\0' b | "$zs" set -s long B - || fail "set of $largest bytes"
"$zs" dump -s long >d1 2>err
got=$?
[ $got -eq 0 ] || { fail "dump: exit status $got"; sed 's/^/    /' err; }
want=$((21 + 14 + 2 + 1048545 + 1 + 17 + 2 + largest + 1 + 17))
[ "$(wc -c <d1)" -eq $want ] || fail "dump: $(wc -c <d1) bytes, expected $want"
tail -c 17 d1 | grep -qx "end 2 consistent" || fail "dump's end line: $(tail -c 40 d1)"
"$zs" stop -s long && "$zs" start -s long >/dev/null || fail "restart"
"$zs" load -s long <d1 || fail "load"
"$zs" dump -s long | cmp -s - d1 || fail "dump, stop, start, load: not the same variables"
[ $failures -eq 0 ] && echo "long dump: all passed"
exit $failures
