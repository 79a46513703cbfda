#!/bin/sh
# Kept sessions (zoder-session start --keep FILE): the server killed at
# random moments under writers, a disk that fills, a damaged file, rights
# and a second server on the same file. One scenario a run, in a scratch
# directory (tests/session/tests.cmake lists them).
# Usage: keep_test.sh SCENARIO ZODER_SESSION HERE WORK
ulimit -S -f 131072 || exit 1
scenario="$1" zs="$2" here="$3" work="$4"
failures=0
cleanup() {
    for name in k full bad r two two2 plain; do ZODER_SESSION= "$zs" stop -s "$name" >/dev/null 2>&1; done
    rm -rf "$tmp"
}
. "$here/checks.sh"
scratch "k.$scenario"
chmod 0700 "$tmp/x"
cp "$here/keep_writer.rexx" .

pidof_session() { "$zs" status -s "$1" | sed -n 's/.*pid \([0-9]*\),.*/\1/p'; }

# exited PID: the process and all its threads have ended (its locks gone)
exited() {
    [ -r "/proc/$1/status" ] || return 0
    awk '/^State:/ { s = $2 } /^Threads:/ { t = $2 } END { exit !((s == "Z" || s == "X") && t <= 1) }' \
        "/proc/$1/status" 2>/dev/null
}

# crash POLICY KILLS: a writer sets K.i = i, drops K.(i - 1000) and sets
# LAST = i; the server is killed while the writer writes, then started on the
# file again: every i answered as done is there, every drop answered as
# done stays done, LAST at most one further.
crash() {
    policy="$1" kills="$2" during=0
    f="$tmp/$policy.keep"
    "$zs" start -s k --keep "$f" --sync "$policy" >/dev/null || { fail "start $policy"; return; }
    "$zs" set -s k LAST 0 || fail "set LAST"
    done_=0
    for round in $(seq "$kills"); do
        pid=$(pidof_session k)
        ZODER_SESSION=k regina ./keep_writer.rexx >"$tmp/w.out" 2>&1 &
        writer=$!
        # Killed once the writer was told a random number of its changes
        # were done: a state, not a time.
        want=$(( $(od -An -N2 -tu2 /dev/urandom) % 200 + 1 ))
        n=0
        while [ "$(grep -c '^done' "$tmp/w.out" 2>/dev/null)" -lt "$want" ]; do
            n=$((n + 1)); [ $n -gt 6000 ] && { fail "$policy: the writer is told nothing done"; break; }
            sleep 0.01
        done
        kill -9 "$pid"
        wait "$writer"
        [ -e "$f.compact" ] && during=$((during + 1))
        last=$(sed -n 's/^done //p' "$tmp/w.out" | tail -1)
        [ -n "$last" ] || last=$done_
        grep -q '^done\|^failed' "$tmp/w.out" || { sed 's/^/    /' "$tmp/w.out" | head -5; }
        n=0
        until exited "$pid"; do
            n=$((n + 1)); [ $n -gt 6000 ] && { fail "$policy: the killed server does not end"; return; }
            sleep 0.01
        done
        "$zs" start -s k --keep "$f" --sync "$policy" >"$tmp/start.out" 2>&1 ||
            { fail "$policy round $round: restart:"; sed 's/^/    /' "$tmp/start.out"; return; }
        kept=$("$zs" get -s k LAST)
        [ "$kept" = "$last" ] || [ "$kept" = "$((last + 1))" ] ||
            { fail "$policy round $round: LAST is '$kept', $last was answered as done"; return; }
        [ "$("$zs" get -s k "K.$last")" = "$last" ] || [ "$last" = 0 ] ||
            fail "$policy round $round: K.$last lost"
        # K.(last - 999) to K.last, maybe K.(last + 1), and one more while
        # the drop after that set was not yet made.
        low=$((last > 1000 ? last - 999 : 1))
        count=$("$zs" list -s k 'K.*' | wc -l)
        [ "$count" -ge "$((last - low + 1))" ] && [ "$count" -le "$((last - low + 2))" ] ||
            fail "$policy round $round: $count of K.$low to K.$last kept"
        [ "$last" -le 1000 ] || [ -z "$("$zs" get -s k "K.$((last - 1000))")" ] ||
            fail "$policy round $round: K.$((last - 1000)), dropped before LAST was $last, is back"
        done_=$kept
    done
    "$zs" stop -s k
    echo "$policy: $kills kills, $during during a compaction, LAST $done_"
}

scenario_crash_always() { ZODER_KEEP_COMPACT_BYTES=4096 crash always 100; }
scenario_crash_second() { ZODER_KEEP_COMPACT_BYTES=4096 crash second 100; }

# A file that may not grow: the session turns read-only with the cause on
# every later change, keeps what it had, and a new server has all of it.
scenario_full() {
f="$tmp/full.keep"
(trap '' XFSZ; ulimit -f 16; exec "$zs" start -s full --keep "$f") >/dev/null || { fail "start full"; return; }
i=0 last=0 status=0
while [ $i -lt 400 ]; do
    i=$((i + 1))
    "$zs" set -s full "V.$i" "$(printf '%0100d' "$i")" 2>"$tmp/err"
    status=$?
    [ $status -ne 0 ] && break
    last=$i
done
[ $status -eq 4 ] || fail "the set that found the file full: exit $status"
grep -q "the store $f is read-only" "$tmp/err" || { fail "no cause for the failed set:"; sed 's/^/    /' "$tmp/err"; }
expect "a later set" 4 "the store $f is read-only" -- "$zs" set -s full OTHER 1
expect "the set answered failed is not in the pool" 1 "" -- "$zs" get -s full "V.$i"
expect "a later drop" 4 "" -- "$zs" drop -s full "V.1"
expect "status says read-only" 0 "read-only" -- "$zs" status -s full
expect "status names the file" 0 "kept in $f" -- "$zs" status -s full
printf "%s\n" "call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'" "call ZolLoadFuncs" \
    "say ZodErValue('V.1', 'x')" >ro.rexx
expect "REXX: a set of a read-only session answers ERROR:" 0 "^ERROR:$" -- env ZODER_SESSION=full regina ./ro.rexx
expect "fetches still answer" 0 "^0*1$" -- "$zs" get -s full V.1
"$zs" stop -s full || fail "stop full"
"$zs" start -s full --keep "$f" >/dev/null || { fail "start full again"; return; }
[ "$("$zs" list -s full 'V.*' | wc -l)" = "$last" ] || fail "not $last values kept"
expect "the last set answered as done" 0 "" -- "$zs" get -s full "V.$last"
expect "the set answered failed is not kept" 1 "" -- "$zs" get -s full "V.$i"
expect "the set answered failed is not kept" 1 "" -- "$zs" get -s full OTHER
"$zs" stop -s full
}

# What a restart restores: variables, a stem's default and compounds, a
# compound dropped under its default, a dropped stem, a load's entries; the
# dump after the restart is the dump before.
scenario_restore() {
f="$tmp/k.keep"
"$zs" start -s k --keep "$f" >/dev/null || { fail "start k"; return; }
"$zs" set -s k A 1
"$zs" set -s k A 2
"$zs" set -s k GONE x
"$zs" drop -s k GONE
"$zs" set -s k S. default
"$zs" set -s k S.ONE 1
"$zs" set -s k S.TWO 2
"$zs" drop -s k S.TWO
"$zs" set -s k T.X 1
"$zs" set -s k T. reset
"$zs" set -s k D.X 1
"$zs" drop -s k D.
printf 'a tail\n' | "$zs" set -s k LONG -
printf 'zoder-session-dump 2\nstem 2 6\nL.\nloaded\nvar 3 1\nL.Q\n1\nend 2 consistent\n' | "$zs" load -s k || fail "load"
"$zs" dump -s k >"$tmp/before" || fail "dump before"
"$zs" stop -s k
"$zs" start -s k --keep "$f" >/dev/null || { fail "restart k"; return; }
"$zs" dump -s k >"$tmp/after" || fail "dump after"
cmp -s "$tmp/before" "$tmp/after" || { fail "the restart restored another state:"; diff "$tmp/before" "$tmp/after" | sed 's/^/    /'; }
expect "a stem's default" 0 "^default$" -- "$zs" get -s k S.NEW
expect "dropped under the default" 1 "" -- "$zs" get -s k S.TWO
expect "loaded" 0 "^1$" -- "$zs" get -s k L.Q
expect "a dropped stem" 1 "" -- "$zs" get -s k D.X
expect "a stem set over its compounds" 0 "^reset$" -- "$zs" get -s k T.X
expect "a dropped variable" 1 "" -- "$zs" get -s k GONE
"$zs" stop -s k
}

# A damaged file stops the start, names the place, changes nothing; recover
# makes a new file that starts.
scenario_damaged() {
f="$tmp/bad.keep"
"$zs" start -s bad --keep "$f" >/dev/null || { fail "start bad"; return; }
for i in 1 2 3 4 5 6 7 8; do "$zs" set -s bad "A$i" "value $i"; done
"$zs" stop -s bad
printf 'X' | dd of="$f" bs=1 seek=200 conv=notrunc 2>/dev/null
cp "$f" "$tmp/copy"
expect "a damaged file" 1 "the store $f is damaged at byte [0-9]" -- "$zs" start -s bad --keep "$f"
cmp -s "$f" "$tmp/copy" || fail "the damaged file was changed"
expect "recover" 0 "kept" -- "$zs" recover "$f" "$tmp/new.keep"
expect "start on the recovered file" 0 "" -- "$zs" start -s bad --keep "$tmp/new.keep"
expect "what came before the damage" 0 "^value 1$" -- "$zs" get -s bad A1
expect "what came after the damage" 0 "^value 8$" -- "$zs" get -s bad A8
"$zs" stop -s bad
expect "recover into a file that exists" 1 "must not exist" -- "$zs" recover "$f" "$tmp/new.keep"
}

# Others can neither read nor replace the file; two servers never keep one.
scenario_rights() {
f="$tmp/r.keep"
: >"$f"; chmod 0644 "$f"
expect "a file others can read" 1 "not a file of this user's alone" -- "$zs" start -s r --keep "$f"
chmod 0600 "$f"
"$zs" start -s r --keep "$tmp/two.keep" >/dev/null || fail "start r"
[ "$(stat -c %a "$tmp/two.keep")" = 600 ] || fail "the store is not made 0600"
expect "a second server on the same file" 1 "kept by another server" -- "$zs" start -s two --keep "$tmp/two.keep"
expect "a bad policy" 2 "always, second or never" -- "$zs" start -s two2 --keep "$f" --sync often
"$zs" stop -s r
"$zs" run --keep "$tmp/run.keep" --sync second "$zs" set R kept || fail "run --keep"
expect "a later run on the file" 0 "^kept$" -- "$zs" run --keep "$tmp/run.keep" "$zs" get R
"$zs" start -s plain >/dev/null || fail "start plain"
expect "a plain session says nothing of a file" 0 "" -- "$zs" status -s plain
grep -q "kept in" "$tmp/out" && fail "a plain session names a store"
"$zs" stop -s plain
}

"scenario_$scenario"
[ $failures -eq 0 ] && echo "session keep $scenario: all passed"
exit $failures
