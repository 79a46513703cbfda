#!/bin/sh
# The longest value the pool holds (2,147,483,638 bytes) and one byte more:
# by a host in process and in a session, and by zoder-session set from
# standard input. Needs some 8 GB of memory: the long stage runs it.
# Usage: largest_value_test.sh LARGEST_VALUE_HOST ZODER_SESSION WORK
host="$1" zs="$2" work="$3"
longest=2147483638
. "$(dirname "$0")/session_scratch.sh"
session_scratch largest
ulimit -f 10000

"$host" >"$tmp/out" 2>&1 || { fail "in process:"; cat "$tmp/out"; }
grep -q "largest value in process: passed" "$tmp/out" || fail "in process: no verdict"
"$zs" run -s "$session" "$host" >"$tmp/out" 2>&1 || { fail "in a session:"; cat "$tmp/out"; }
grep -q "largest value in a session: passed" "$tmp/out" || fail "in a session: no verdict"

# The shell's set, from standard input.
"$zs" start -s "$session" >/dev/null || fail "the session did not start"
pid=$("$zs" status -s "$session" | sed -n 's/.*running, pid \([0-9]*\),.*/\1/p')
got=$(head -c $longest /dev/zero | "$zs" set -s "$session" -v BIG - 2>&1)
[ "$got" = new ] || fail "the shell's set of the longest value: $got"
got=$("$zs" get -s "$session" -n BIG | wc -c)
[ "$got" -eq $longest ] || fail "the longest value came back with $got bytes"
got=$(head -c $((longest + 1)) /dev/zero | "$zs" set -s "$session" BIG - 2>&1)
status=$?
[ $status -eq 4 ] || fail "the shell's set of one byte more: exit status $status ($got)"
echo "$got" | grep -q "value too long" || fail "the shell's set of one byte more said: $got"
got=$("$zs" get -s "$session" -n BIG | wc -c)
[ "$got" -eq $longest ] || fail "after one byte more, the value has $got bytes"
"$zs" status -s "$session" | grep -q "running, pid $pid," || fail "the server did not go on"

if [ $failures -eq 0 ]; then echo "largest value: all passed"; else exit 1; fi
