#!/bin/sh
# SIGINT, SIGTERM and SIGHUP sent to zoder-run -t 4 while every thread is
# inside a run: each running program gets HALT, no further run starts, and
# zoder-run ends with the documented status, never by the signal itself.
# Commands the programs run get the signal mask zoder-run was started with.
# Usage: zoder_run_signals_test.sh ZODER_RUN WORK_DIR
# Every file written from here on stays under 64 MiB: a runaway writer
# is stopped at once (SIGXFSZ) instead of filling the disk.
ulimit -S -f 131072 || exit 1
run="$1"
tmp="$2/zoder-run-signals.$$"
failures=0
rm -rf "$tmp"
mkdir -p "$tmp" || exit 1
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM HUP

fail() { echo "FAIL $*"; failures=$((failures + 1)); }

cat >"$tmp/handled.rexx" <<'EOF'
parse arg me .
signal on halt
say 'ready' me
do forever
    call sleep 1
end
halt:
say 'thread' me 'halted by' condition('C')
return 0
EOF
cat >"$tmp/unhandled.rexx" <<'EOF'
parse arg me .
say 'ready' me
do forever
    call sleep 1
end
EOF

# Starts zoder-run in the background, waits until all 4 threads are inside
# their first run, sends the signal and waits for the end. Sets $status.
signal_run() {  # signal_run SIGNAL PROGRAM
    # A fresh file for each run: the count below must not see the ready
    # lines of the run before, which the new one has not yet truncated.
    rm -f "$tmp/out" "$tmp/err"
    "$run" -t 4 -r 3 "$tmp/$2" >"$tmp/out" 2>"$tmp/err" &
    pid=$!
    tries=0
    # The shell may not have made the output file yet: count it as 0
    # (a failed count would end the wait before zoder-run is ready).
    while [ "$(cat "$tmp/out" 2>/dev/null | grep -c '^ready')" -lt 4 ]; do
        tries=$((tries + 1))
        if [ $tries -gt 600 ] || ! kill -0 $pid 2>/dev/null; then
            fail "$1 $2: the threads did not all start"; cat "$tmp/out" "$tmp/err"
            kill -KILL $pid 2>/dev/null
            wait $pid
            status=-1
            return
        fi
        sleep 0.1
    done
    kill -"$1" $pid
    # Bounded: a zoder-run that does not end fails the test, with what its
    # threads were waiting in, instead of stalling it.
    tries=0
    while kill -0 $pid 2>/dev/null && [ -z "$(grep -s '^State:.*Z' /proc/$pid/status)" ]; do
        tries=$((tries + 1))
        if [ $tries -gt 600 ]; then
            fail "$1 $2: zoder-run did not end after the signal; its threads wait in:"
            for t in /proc/$pid/task/*; do echo "  $(cat "$t/comm") $(cat "$t/wchan")"; done
            cat "$tmp/out" "$tmp/err"
            kill -KILL $pid 2>/dev/null
            break
        fi
        sleep 0.1
    done
    wait $pid
    status=$?
}

for sig in INT TERM HUP; do
    signal_run $sig handled.rexx
    [ "$status" -eq 0 ] || { fail "$sig handled: exit status $status, expected 0"; cat "$tmp/err"; }
    for t in 1 2 3 4; do
        grep -q "^thread $t halted by HALT$" "$tmp/out" || fail "$sig handled: thread $t got no HALT"
    done
    [ "$(grep -c '^ready' "$tmp/out")" -eq 4 ] || fail "$sig handled: a run started after the signal"
    [ -s "$tmp/err" ] && { fail "$sig handled: unexpected standard error:"; cat "$tmp/err"; }

    signal_run $sig unhandled.rexx
    [ "$status" -eq 1 ] || { fail "$sig unhandled: exit status $status, expected 1"; cat "$tmp/err"; }
    [ "$(grep -c 'failed: REXX error 4' "$tmp/err")" -eq 4 ] || {
        fail "$sig unhandled: expected 4 runs failed with REXX error 4:"; cat "$tmp/err"; }
    [ "$(grep -c '^ready' "$tmp/out")" -eq 4 ] || fail "$sig unhandled: a run started after the signal"
done

# SIGINT while the program waits in PARSE PULL on a pipe that stays open
# and silent: the read is interrupted and the program halted. The signal is
# sent once a thread is seen blocked in the read, where the kernel names
# waits; where it names none, once the program has said it is ready.
cat >"$tmp/pull.rexx" <<'EOF'
signal on halt
say 'ready'
parse pull line
say 'read' line
return 0
halt:
say 'halted in pull'
return 0
EOF
mkfifo "$tmp/fifo" || fail "mkfifo"
rm -f "$tmp/out" "$tmp/err"
"$run" "$tmp/pull.rexx" <"$tmp/fifo" >"$tmp/out" 2>"$tmp/err" &
pid=$!
exec 3>"$tmp/fifo"  # the writer, held open and silent until the end
waits_named=0
in_read() {
    for t in /proc/$pid/task/*; do
        case "$(cat "$t/wchan" 2>/dev/null)" in
            *pipe_read*) return 0 ;;
            ""|0) ;;
            *) waits_named=1 ;;
        esac
    done
    return 1
}
tries=0
until grep -q '^ready$' "$tmp/out" 2>/dev/null &&
      { in_read || { [ $waits_named -eq 0 ] && [ $tries -gt 50 ]; }; }; do
    tries=$((tries + 1))
    if [ $tries -gt 600 ] || ! kill -0 $pid 2>/dev/null; then
        fail "pull: the program never waited in the read"; cat "$tmp/out" "$tmp/err"
        break
    fi
    sleep 0.1
done
kill -INT $pid 2>/dev/null
tries=0
while kill -0 $pid 2>/dev/null && [ -z "$(grep -s '^State:.*Z' /proc/$pid/status)" ]; do
    tries=$((tries + 1))
    if [ $tries -gt 600 ]; then
        fail "pull: zoder-run did not end after SIGINT; its threads wait in:"
        for t in /proc/$pid/task/*; do echo "  $(cat "$t/comm") $(cat "$t/wchan")"; done
        kill -KILL $pid 2>/dev/null
        break
    fi
    sleep 0.1
done
wait $pid
status=$?
exec 3>&-
[ "$status" -eq 0 ] || { fail "pull: exit status $status, expected 0"; cat "$tmp/err"; }
grep -q '^halted in pull$' "$tmp/out" || { fail "pull: no HALT in PARSE PULL:"; cat "$tmp/out" "$tmp/err"; }

# A command run by the program must not inherit the blocked signals.
printf "address system 'grep ^SigBlk: /proc/self/status'\n" >"$tmp/mask.rexx"
want=$(grep '^SigBlk:' /proc/self/status)
got=$("$run" -t 2 "$tmp/mask.rexx" | sort -u)
[ "$got" = "$want" ] || fail "a command's signal mask is '$got', expected '$want'"

exit $failures
