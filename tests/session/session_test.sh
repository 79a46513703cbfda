#!/bin/sh
# Sessions as users run them: real processes sharing variables through
# zoder-session, its commands, failures of the server and of clients, bad
# frames, names, directories and peers. One scenario a run, each in a
# scratch directory and with sessions of its own: the functions
# scenario_NAME below (tests/session/tests.cmake lists them). Their bodies
# stand unindented, as their here-documents are data.
# Usage: session_test.sh SCENARIO ZODER_SESSION ZODER_RUN SESSION_PROBE HERE WORK
# Every file written from here on stays under 64 MiB: a runaway writer
# is stopped at once (SIGXFSZ) instead of filling the disk.
ulimit -S -f 131072 || exit 1
scenario="$1" zs="$2" run="$3" probe="$4" here="$5" work="$6"
failures=0
. "$here/other_user.sh"
cleanup() {
    # Clients left waiting when the test is cut short.
    for p in $busy $late $threads; do kill "$p" 2>/dev/null; done
    [ -n "$ppid" ] && kill -CONT "$ppid" 2>/dev/null
    for name in t1 killed probe rights frozen orphan paused; do ZODER_SESSION= "$zs" stop -s "$name" >/dev/null 2>&1; done
    other_user_cleanup
    rm -rf "$tmp"
}
. "$here/checks.sh"
scratch "s.$scenario"

# stopped PID: until the process is stopped (SIGSTOP is delivered in its own time)
stopped() {
    n=0
    until [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)" = T ]; do
        n=$((n + 1))
        [ $n -gt 1200 ] && { fail "process $1 never stopped"; return 1; }
        sleep 0.05
    done
}

# waitfor FILE TEXT: until the file holds the line (the other side's step)
waitfor() {
    n=0
    until grep -qx "$2" "$1" 2>/dev/null; do
        n=$((n + 1))
        [ $n -gt 1200 ] && { fail "no '$2' in $1"; return 1; }
        sleep 0.05
    done
}

cp "$here"/*.rexx .
# Sanitizer builds: regina gets the runtime preloaded, also when a shell
# or zoder-session starts it.
preload_regina "$tmp/bin"

# A set in one process, read by another; exit status passed through.
scenario_run() {
expect "run shares variables" 0 "across processes: all passed" -- \
    "$zs" run sh -c 'regina ./set_values.rexx && regina ./set_values_check.rexx'
expect "run passes the status" 7 "" -- "$zs" run sh -c 'exit 7'
expect "run of a missing command" 127 "cannot run" -- "$zs" run ./no-such-command
expect "run without a command" 2 "usage" -- "$zs" run
expect "no session outside run" 9 "FAIL seen by a new process: got \[GREETING\]" -- sh -c 'regina ./set_values.rexx; regina ./set_values_check.rexx'
ls "$XDG_RUNTIME_DIR/zoder" | grep -q sock && fail "run left its socket behind"
expect "a run's server is not stopped under its command" 1 "ends with the command" -- \
    "$zs" run -s ours sh -c '"$0" stop -s ours || exit 1' "$zs"
expect "status, no directory yet" 1 "^session x: not running" -- env XDG_RUNTIME_DIR="$tmp/none" "$zs" status -s x
expect "stop, no directory yet" 1 "not running" -- env XDG_RUNTIME_DIR="$tmp/none" "$zs" stop -s x
}

# start, status, stop.
scenario_start_stop() {
eval "$("$zs" start -s t1)"
[ "$ZODER_SESSION" = t1 ] || fail "start printed no session line"
expect "started twice" 1 "already running" -- "$zs" start -s t1
expect "status of a new session" 0 "running, pid [0-9]*, 0 variables, 0 clients" -- "$zs" status
regina ./set_values.rexx || fail "set in a started session"
regina ./set_values_check.rexx >/dev/null || fail "read in a started session"
expect "status counts variables" 0 ", 9 variables, 0 clients" -- "$zs" status
# 8 processes of 4 threads, every value checked, then all of them from a new process.
pids=""
for p in 1 2 3 4 5 6 7 8; do
    "$run" -t 4 ./many.rexx "$p" 200 >"$tmp/many.$p" 2>&1 &
    pids="$pids $!"
done
p=0
for pid in $pids; do
    p=$((p + 1))
    wait "$pid" || { fail "process $p of many:"; sed 's/^/    /' "$tmp/many.$p"; }
done
expect "every value after 8 x 4" 0 "every value of 32 threads: all passed" -- regina ./many_check.rexx 8 4 200
expect "status counts them" 0 ", 6410 variables, 0 clients" -- "$zs" status
# Clients connected while status looks: two processes, one with two threads.
"$run" -t 2 ./hold.rexx "$tmp/hold1" >/dev/null 2>&1 &
h1=$!
regina ./hold.rexx "$tmp/hold2" >/dev/null 2>&1 &
h2=$!
waitfor "$tmp/hold1" ready && waitfor "$tmp/hold2" ready
expect "status counts clients" 0 ", 6411 variables, 2 clients (3 connections)" -- "$zs" status
: >"$tmp/hold1.go"; : >"$tmp/hold2.go"
wait $h1 $h2
expect "stop" 0 "" -- "$zs" stop
expect "status when stopped" 1 "not running" -- "$zs" status
expect "stop when stopped" 1 "not running" -- "$zs" stop
expect "fetch with no server" 10 "FAIL seen by a new process: got \[\]" -- regina ./set_values_check.rexx
unset ZODER_SESSION
}

# The server killed under a client; a new server later has new variables.
scenario_killed() {
"$zs" start -s killed >/dev/null || fail "start killed"
pid=$("$zs" status -s killed | sed -n 's/.*pid \([0-9]*\),.*/\1/p')
ZODER_SESSION=killed regina ./killed.rexx "$tmp/marker" >"$tmp/killed.out" 2>&1 &
client=$!
waitfor "$tmp/marker" ready && kill -9 "$pid"
waitfor "$tmp/marker" failed && "$zs" start -s killed >/dev/null
wait "$client" || { fail "client of a killed server:"; sed 's/^/    /' "$tmp/killed.out"; }
}

# The server killed while a request waits for it in the region: the wait
# ends with the connection, not with its bound.
scenario_orphan() {
"$zs" start -s orphan >/dev/null || fail "start orphan"
opid=$("$zs" status -s orphan | sed -n 's/.*pid \([0-9]*\),.*/\1/p')
expect "server killed under a waiting request" 0 "^gone$" -- \
    "$probe" orphan "$XDG_RUNTIME_DIR/zoder/orphan.sock" "$opid"
}

# A server that is stopped (SIGSTOP) answers nothing: the call gives up
# after its bound, with the answer of an unreachable server.
scenario_frozen() {
"$zs" start -s frozen >/dev/null || fail "start frozen"
fpid=$("$zs" status -s frozen | sed -n 's/.*pid \([0-9]*\),.*/\1/p')
kill -STOP "$fpid"
out=$(ZODER_SESSION=frozen regina ./ask.rexx fetch A)
kill -CONT "$fpid"
[ "$out" = "" ] || fail "fetch from a stopped server: $out"
"$zs" stop -s frozen || fail "stop frozen"
}

# Calls given up on while the server is stopped never run afterwards: a
# connected program's set through its region answered "ERROR:" after the
# bound, a new program's, those of 72 threads at once (8 beyond the pooled
# connections, over the socket), and a set over the socket whose
# connection closed before the server took it. After SIGCONT the old value
# stands and a new set is seen. Another client keeps calling meanwhile, so
# that the server is stopped awake, looking at the regions, as well as
# asleep. Then a stop given up on the same way: the server still serves
# after SIGCONT.
scenario_given_up() {
cat >"$tmp/setx.rexx" <<'EOF'
parse arg name value
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
say ZodErValue(name, value)
EOF
# late.rexx MARKER: connected (MARKER "ready"), then once MARKER.go exists a set of X
cat >"$tmp/late.rexx" <<'EOF'
parse arg marker
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
call ZodErValue 'X'
call lineout marker, 'ready'
call lineout marker
do until stream(marker'.go', 'c', 'query exists') \= ''
end
say ZodErValue('X', 'abandoned')
EOF
# threads.rexx under zoder-run: each thread sets T.<thread>; beyond the 64
# pooled connections a thread's call goes over the socket.
cat >"$tmp/threads.rexx" <<'EOF'
parse arg t .
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
say ZodErValue('T.'t, 'abandoned')
EOF
cat >"$tmp/threads_check.rexx" <<'EOF'
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
ran = 0
do t = 1 to 72
    if ZodErValue('T.'t) \== 'T.'t then ran = ran + 1
end
say 'ran' ran
EOF
"$zs" start -s paused >/dev/null || fail "start paused"
ppid=$("$zs" status -s paused | sed -n 's/.*pid \([0-9]*\),.*/\1/p')
psock="$XDG_RUNTIME_DIR/zoder/paused.sock"
out=$(ZODER_SESSION=paused regina "$tmp/setx.rexx" X old)
[ "$out" = "ERROR:" ] || fail "first set in a session: $out"
ZODER_SESSION=paused regina ./hold.rexx "$tmp/busy" >/dev/null 2>&1 &
busy=$!
ZODER_SESSION=paused regina "$tmp/late.rexx" "$tmp/late" >"$tmp/late.out" 2>"$tmp/late.err" &
late=$!
waitfor "$tmp/busy" ready && waitfor "$tmp/late" ready
kill -STOP "$ppid" && stopped "$ppid"
: >"$tmp/late.go"
ZODER_SESSION=paused "$run" -t 72 "$tmp/threads.rexx" >"$tmp/threads.out" 2>&1 &
threads=$!
out=$(ZODER_SESSION=paused regina "$tmp/setx.rexx" X abandoned)
[ "$out" = "ERROR:" ] || fail "set to a stopped server: $out"
wait $threads
threads=
[ "$(grep -cx 'ERROR:' "$tmp/threads.out")" = 72 ] || { fail "72 threads' sets to a stopped server:"; sed 's/^/    /' "$tmp/threads.out"; }
wait $late
late=
[ "$(cat "$tmp/late.out")" = "ERROR:" ] || fail "a connected program's set to a stopped server: $(cat "$tmp/late.out")"
[ "$(grep -c "^zoder: cannot reach session paused in " "$tmp/late.err")" = 1 ] || fail "the given-up set said once that the session is out of reach: $(cat "$tmp/late.err")"
expect "a set given up over the socket" 0 "^sent$" -- "$probe" abandon "$psock" set
kill -CONT "$ppid"
: >"$tmp/busy.go"
wait $busy
busy=
expect "a set given up on does not run later" 0 "^old$" -- env ZODER_SESSION=paused regina ./ask.rexx fetch X
expect "a socket set given up on does not run later" 0 "^ABANDS$" -- env ZODER_SESSION=paused regina ./ask.rexx fetch ABANDS
expect "sets of threads beyond the pool given up on do not run later" 0 "^ran 0$" -- \
    env ZODER_SESSION=paused regina "$tmp/threads_check.rexx"
out=$(ZODER_SESSION=paused regina "$tmp/setx.rexx" X new)
[ "$out" = "" ] || fail "set after the resume: $out"
expect "the newer set is seen" 0 "^new$" -- env ZODER_SESSION=paused regina ./ask.rexx fetch X
kill -STOP "$ppid" && stopped "$ppid"
expect "a stop given up over the socket" 0 "^sent$" -- "$probe" abandon "$psock" stop
kill -CONT "$ppid"
expect "a stop given up on does not stop later" 0 "running, pid $ppid," -- "$zs" status -s paused
expect "and the server serves" 0 "^new$" -- env ZODER_SESSION=paused regina ./ask.rexx fetch X
"$zs" stop -s paused >/dev/null || fail "stop paused"
ppid=
}

# A client killed half-way through a request, and malformed frames: each
# closes its own connection only, and none is executed.
scenario_bad_clients() {
"$zs" start -s probe >/dev/null || fail "start probe"
sock="$XDG_RUNTIME_DIR/zoder/probe.sock"
st=$(sh -c '"$0" half "$1"; echo $?' "$probe" "$sock" 2>/dev/null)
[ "$st" = 137 ] || fail "the half-way client was not killed: $st"
expect "half a request is not executed" 0 "^HALF$" -- \
    env ZODER_SESSION=probe regina ./ask.rexx fetch HALF
expect "malformed frames" 0 "bad frames: all passed" -- "$probe" bad "$sock"
expect "regions, good and malformed" 0 "regions: all passed" -- "$probe" region "$sock"
expect "a connection that does not read" 0 "stall: all passed" -- "$probe" stall "$sock"
expect "a set in the same write as a long fetch" 0 "same write: all passed" -- "$probe" samewrite "$sock"
expect "a passed socket whose close blocks" 0 "linger: all passed" -- "$probe" linger "$sock"
# The server's growth is measured only where freed memory is not held back
# by a sanitizer's allocator.
rss=rss
[ -n "$ZODER_TEST_PRELOAD" ] && rss=
spid=$("$zs" status -s probe | sed -n 's/.*pid \([0-9]*\),.*/\1/p')
expect "answers waiting for slow readers have a budget" 0 "budget: all passed" -- "$probe" budget "$sock" "$spid" $rss
expect "idle connections answered after the others' calls" 0 "idle connections: all answered" -- "$probe" idle "$sock" 500
expect "values of 255 to 257 bytes fetched into the result buffer" 0 "result buffer: all passed" -- \
    env ZODER_SESSION=probe "$probe" result256
st=$(sh -c '"$0" halfregion "$1"; echo $?' "$probe" "$sock" 2>/dev/null)
[ "$st" = 137 ] || fail "the client with an unpublished request was not killed: $st"
expect "a request not yet published is not executed" 0 "^HALFR$" -- \
    env ZODER_SESSION=probe regina ./ask.rexx fetch HALFR
expect "status after bad clients" 0 "running" -- "$zs" status -s probe
}

# Names that could point elsewhere, or are not words, are refused by both.
scenario_names() {
for name in '..' '.' '...' 'a/b' '../x' 'a b' 'x*' "$(printf 'n%.0s' $(seq 33))" 'caf\303\251'; do
    expect "name '$name' refused" 1 "bad session name" -- "$zs" start -s "$name"
    out=$(ZODER_SESSION="$name" regina ./ask.rexx all)
    [ "$out" = "ERROR://" ] || fail "client with session name '$name': $out"
done
expect "longest name" 0 "" -- "$zs" run -s "$(printf 'n%.0s' $(seq 32))" true
}

# A socket directory others may enter: the server refuses it, clients too.
scenario_rights() {
"$zs" start -s rights >/dev/null || fail "start rights"
chmod 0755 "$XDG_RUNTIME_DIR/zoder"
expect "open directory refused by a server" 1 "mode 0700" -- "$zs" start -s other
out=$(ZODER_SESSION=rights regina ./ask.rexx all)
[ "$out" = "ERROR://" ] || fail "client in an open directory: $out"
chmod 0700 "$XDG_RUNTIME_DIR/zoder"
out=$(ZODER_SESSION=rights regina ./ask.rexx all)
[ "$out" = "ERROR:/1/" ] || fail "client after the directory is closed again: $out"
mkdir -p -m 0700 "$tmp/xf" && : >"$tmp/xf/zoder"
expect "a file as the directory" 1 "not a directory" -- env XDG_RUNTIME_DIR="$tmp/xf" "$zs" start -s x
}

# A peer of another user: a server run by nobody refuses root, and root's
# client refuses a directory that is not its own.
scenario_other_user() {
if other_user_setup "$zs"; then
    if as_nobody "$other_zs" start -s other >/dev/null; then
        n=0
        until [ -S "$other_xdg/zoder/other.sock" ]; do
            n=$((n + 1)); [ $n -gt 1200 ] && break; sleep 0.05
        done
        if [ -S "$other_xdg/zoder/other.sock" ]; then
            expect "server refuses another user" 0 "^refused" -- "$probe" peer "$other_xdg/zoder/other.sock"
            out=$(XDG_RUNTIME_DIR="$other_xdg" ZODER_SESSION=other regina ./ask.rexx all)
            [ "$out" = "ERROR://" ] || fail "client of another user's session: $out"
        else
            fail "no server of nobody"
        fi
        expect "stopped by its own user" 0 "" -- as_nobody "$other_zs" stop -s other
    else
        fail "start as nobody"
    fi
else
    echo "skipped: a peer of another user ($other_why)"
fi
other_user_cleanup
}

type "scenario_$scenario" 2>/dev/null | grep -q function || { echo "FAIL no scenario '$scenario'"; exit 1; }
"scenario_$scenario"
[ $failures -eq 0 ] && echo "session processes $scenario: all passed"
exit $failures
