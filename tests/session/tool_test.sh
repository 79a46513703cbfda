#!/bin/sh
# zoder-session's own commands as users meet them: options, a server that
# is stopped, full or short of descriptors, signals to servers, directories
# others could change, and what a client says and chooses. One scenario a
# run, each in a scratch directory and with sessions of its own: the
# functions scenario_NAME below (tests/session/tests.cmake lists them).
# Their bodies stand unindented, as their here-documents are data.
# Usage: tool_test.sh SCENARIO ZODER_SESSION ZODER_RUN TOOL_HOST HERE WORK
# Every file written from here on stays under 64 MiB: a runaway writer
# is stopped at once (SIGXFSZ) instead of filling the disk.
ulimit -S -f 131072 || exit 1
scenario="$1" zs="$2" run="$3" th="$4" here="$5" work="$6"
failures=0
stopped=""
cleanup() {
    exec 3>&- 2>/dev/null
    for p in $stopped; do kill -CONT "$p" 2>/dev/null; done
    for name in one sigTERM sigHUP sigINT frozen nofd full other2 rights g own; do
        ZODER_SESSION= "$zs" stop -s "$name" >/dev/null 2>&1
    done
    for d in "$tmp"/xw "$tmp"/x "$tmp"/xo; do
        [ -d "$d" ] && chown -R "$(id -u)" "$d" 2>/dev/null; [ -d "$d" ] && chmod 0700 "$d" && XDG_RUNTIME_DIR="$d" "$zs" stop -s x >/dev/null 2>&1
    done
    rm -rf "$tmp"
}
. "$here/checks.sh"
scratch "t.$scenario"
chmod 0700 "$tmp/x"


# ended PID: the process is gone (or a zombie nobody reaps)
ended() {
    kill -0 "$1" 2>/dev/null || return 0
    [ -r "/proc/$1/stat" ] && sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | grep -q '^Z'
}

# gone NAME PID: until no server of the session is left (a killed one
# too) and its process has ended
gone() {
    n=0
    while "$zs" status -s "$1" >/dev/null 2>&1 || ! ended "$2"; do
        n=$((n + 1))
        [ $n -gt 1200 ] && { fail "session $1 did not end"; return 1; }
        sleep 0.05
    done
    [ -e "$XDG_RUNTIME_DIR/zoder/$1.sock" ] && fail "session $1 left its socket behind"
    [ -e "$XDG_RUNTIME_DIR/zoder/$1.lock" ] && fail "session $1 left its lock file behind"
    return 0
}

pidof_session() { "$zs" status -s "$1" | sed -n 's/.*pid \([0-9]*\),.*/\1/p'; }

cp "$here"/*.rexx .
preload_regina "$tmp/bin"

# Options: help on stdout, the version, unknown words named.
scenario_options() {
for h in --help -h; do
    "$zs" $h >"$tmp/help" 2>/dev/null || fail "$h: exit status $?"
    grep -q "^usage: zoder-session run" "$tmp/help" || fail "$h: no usage on stdout"
    grep -q -- "--version" "$tmp/help" || fail "$h: --version not listed"
done
expect "--version" 0 "^zoder-session [0-9][0-9.]*$" -- "$zs" --version
expect "unknown option" 2 "unknown option '-x' (see zoder-session --help)" -- "$zs" -x
expect "unknown option of a command" 2 "unknown option '-q' (see zoder-session --help)" -- "$zs" status -q
expect "unknown option of run" 2 "unknown option '-q'" -- "$zs" run -q true
expect "unknown command" 2 "unknown command 'frob' (see zoder-session --help)" -- "$zs" frob
expect "run ends its options at --" 0 "" -- "$zs" run -- true
}

# Counts in status read as words.
scenario_counts() {
"$zs" start -s one >/dev/null || fail "start one"
"$zs" set -s one A 1 >/dev/null 2>&1
expect "one variable" 0 "running, pid [0-9]*, 1 variable, 0 clients (0 connections)$" -- "$zs" status -s one
"$zs" stop -s one || fail "stop one"
}

# A session out of reach: the documented answers, and one line on stderr
# per process naming the session and its directory.
scenario_unreachable() {
line="zoder: cannot reach session gone in $XDG_RUNTIME_DIR/zoder; its variables read as empty and cannot be set"
out=$(ZODER_SESSION=gone regina ./ask.rexx all 2>"$tmp/err")
[ "$out" = "ERROR://" ] || fail "answers of a session out of reach: $out"
[ "$(cat "$tmp/err")" = "$line" ] || { fail "the line on stderr:"; sed 's/^/    /' "$tmp/err"; }
# Many threads and calls, the environment changing under them all along.
ZODER_SESSION=gone "$run" -t 4 ./envchurn.rexx "$tmp/done" 4 20000 >"$tmp/out" 2>"$tmp/err"
st=$?
[ $st -eq 0 ] || { fail "calls while the environment changes: exit status $st"; sed 's/^/    /' "$tmp/out" "$tmp/err"; }
[ "$(cat "$tmp/err")" = "$line" ] || { fail "one line for a process of many calls:"; sed 's/^/    /' "$tmp/err"; }
out=$(ZODER_SESSION='a/b' regina ./ask.rexx all 2>"$tmp/err")
grep -q "^zoder: cannot reach session a/b (not a valid session name)" "$tmp/err" || fail "bad name: $(cat "$tmp/err")"
"$zs" run sh -c 'regina ./ask.rexx all' >"$tmp/out" 2>"$tmp/err"
[ -s "$tmp/err" ] && { fail "a reachable session writes on stderr:"; sed 's/^/    /' "$tmp/err"; }
# The environment is read at the package's load, the RxFuncAdd naming it.
expect "ZODER_SESSION changed after the load" 0 "^ERROR:/1/$" -- "$zs" run regina ./envload.rexx after
expect "ZODER_SESSION changed before the load" 0 "^ERROR://$" -- "$zs" run regina ./envload.rexx before
}

# Signals to a started server: it ends, socket and lock file gone, and a
# client connected across it is answered as after a stop.
scenario_server_signals() {
mkfifo "$tmp/fifo"
for sig in TERM HUP INT; do
    name="sig$sig"
    "$zs" start -s "$name" >/dev/null || fail "start $name"
    pid=$(pidof_session "$name")
    rm -f "$tmp/m.$name"
    ZODER_SESSION="$name" regina ./across.rexx "$tmp/m.$name" "$tmp/fifo" >"$tmp/across" 2>&1 &
    client=$!
    waitfor "$tmp/m.$name" ready
    kill -"$sig" "$pid"
    gone "$name" "$pid"
    echo go >"$tmp/fifo"
    wait $client
    grep -q "^ERROR:/$" "$tmp/across" || { fail "client across SIG$sig:"; sed 's/^/    /' "$tmp/across"; }
done
}

# Signals to run: SIGTERM and SIGHUP go to its command, which ends it.
scenario_run_signals() {
cat >cmd.sh <<'EOS'
trap 'echo TERM >>"$1"; kill $w; exit 5' TERM
trap 'echo HUP >>"$1"; kill $w; exit 5' HUP
sleep 300 &
w=$!
echo ready >>"$1"
wait $w
EOS
for sig in TERM HUP; do
    rm -f "$tmp/m.run"
    "$zs" run -s runsig sh ./cmd.sh "$tmp/m.run" &
    r=$!
    waitfor "$tmp/m.run" ready
    kill -"$sig" $r
    wait $r
    st=$?
    [ $st -eq 5 ] || fail "run after SIG$sig: exit status $st, expected its command's 5"
    grep -qx "$sig" "$tmp/m.run" || fail "run did not pass SIG$sig to its command"
    [ -e "$XDG_RUNTIME_DIR/zoder/runsig.sock" ] && fail "run left its socket after SIG$sig"
done
}

# SIGINT and SIGQUIT are never passed on: sent to run alone, its command
# gets neither; sent to their process group, as a terminal sends ^C and
# ^\, it gets the one sent, from the sender. A SIGTERM to run, passed on
# after them, tells the command that run sent nothing before it.
scenario_run_interrupts() {
for sig in INT QUIT; do
    for to in run group; do
        rm -f "$tmp/sig.log"
        setsid -w "$zs" run -s runsig "$th" signals "$tmp/sig.log" &
        r=$!
        waitfor "$tmp/sig.log" "^ready" || { kill "$r"; break 2; }
        set -- $(sed -n 's/^ready //p' "$tmp/sig.log")
        runpid=$1 group=$2
        if [ "$to" = run ]; then
            kill -"$sig" "$runpid"
            sent="TERM from run"
        else
            kill -"$sig" -"$group"
            waitfor "$tmp/sig.log" "^$sig from"
            sent="$sig from other
TERM from run"
        fi
        expect "run serves on after SIG$sig to the $to" 0 "" -- "$zs" set -s runsig AFTER 1
        kill -TERM "$runpid"
        wait $r
        st=$?
        [ $st -eq 5 ] || fail "run after SIG$sig to the $to, then SIGTERM: exit status $st, expected its command's 5"
        got=$(sed 1d "$tmp/sig.log")
        [ "$got" = "$sent" ] || { fail "SIG$sig to the $to: the command got:"; sed 's/^/    /' "$tmp/sig.log"; }
    done
done
}

# A stopped server: a long set is answered within the one bound per call;
# status names it by pid as not answering; stop ends it.
scenario_frozen() {
"$zs" start -s frozen >/dev/null || fail "start frozen"
fpid=$(pidof_session frozen)
kill -STOP "$fpid"
stopped="$fpid"
out=$(ZODER_SESSION=frozen regina ./bigset.rexx 2>/dev/null)
set -- $out
if [ "$1" != "ERROR:" ]; then
    fail "long set to a stopped server: $out"
else
    awk -v s="$2" 'BEGIN { exit !(s >= 9.5 && s < 16) }' || fail "long set to a stopped server answered after $2 s, not after the 10 s bound"
fi
expect "status of a stopped server" 3 "^session frozen: running, pid $fpid, but not answering" -- "$zs" status -s frozen
expect "stop of a stopped server" 0 "ending pid $fpid" -- "$zs" stop -s frozen
gone frozen "$fpid"
stopped=""
}

# A server out of descriptors (its limit below every descriptor it holds):
# it accepts nothing, and is named and ended as a stopped one is.
scenario_no_descriptors() {
if command -v prlimit >/dev/null; then
    "$zs" start -s nofd >/dev/null || fail "start nofd"
    dpid=$(pidof_session nofd)
    prlimit --pid "$dpid" --nofile=3:3 || fail "prlimit"
    expect "status of a server out of descriptors" 3 "^session nofd: running, pid $dpid, but not answering" -- \
        "$zs" status -s nofd
    expect "stop of a server out of descriptors" 0 "ending pid $dpid" -- "$zs" stop -s nofd
    gone nofd "$dpid"
else
    echo "skipped: a server out of descriptors (no prlimit)"
fi
}

# A full listen queue: every command bounded, none blocking another.
scenario_full_queue() {
"$zs" start -s full >/dev/null || fail "start full"
qpid=$(pidof_session full)
kill -STOP "$qpid"
stopped="$qpid"
mkfifo "$tmp/hold"
"$th" fill "$XDG_RUNTIME_DIR/zoder/full.sock" <"$tmp/hold" >"$tmp/fill" 2>&1 &
filler=$!
exec 3>"$tmp/hold"
waitfor "$tmp/fill" "^full\|^no room\|^connect\|^never"
if grep -q "^full" "$tmp/fill"; then
    expect "status with a full queue" 3 "^session full: running, pid $qpid, but not answering" -- \
        timeout 120 "$zs" status -s full
    # The shell's calls and a program's: each given up at the bound, all at once.
    for verb in get set drop list dump load; do
        case $verb in get|drop) args=A ;; set) args="A 1" ;; *) args="" ;; esac
        timeout 120 "$zs" $verb -s full $args </dev/null >"$tmp/q.$verb" 2>&1 &
        eval "q_$verb=\$!"
    done
    # SIGKILL: the program takes SIGTERM as HALT, acted on only when the call returns.
    ZODER_SESSION=full timeout -s KILL 120 regina ./ask.rexx fetch A >"$tmp/q.fetch" 2>/dev/null &
    q_fetch=$!
    # SIGTERM to a program waiting to connect: it ends (HALT, once the call
    # is given up), as the host's handler says.
    ZODER_SESSION=full regina ./ask.rexx fetch A >/dev/null 2>&1 &
    q_term=$!
    n=0
    until ls -l /proc/$q_term/fd 2>/dev/null | grep -q "socket:"; do
        n=$((n + 1)); [ $n -gt 1200 ] && { fail "no connect of a program to a full queue"; break; }
        sleep 0.05
    done
    kill -TERM $q_term
    for verb in get set drop list dump load; do
        eval "wait \$q_$verb"
        st=$?
        [ $st -eq 3 ] && grep -q "^zoder-session: session full does not answer$" "$tmp/q.$verb" ||
            { fail "$verb with a full queue: exit status $st"; sed 's/^/    /' "$tmp/q.$verb"; }
    done
    wait $q_fetch
    st=$?
    [ $st -eq 0 ] && [ "$(cat "$tmp/q.fetch")" = "" ] || fail "a fetch with a full queue: exit status $st, '$(cat "$tmp/q.fetch")'"
    n=0
    while ! ended $q_term; do
        n=$((n + 1)); [ $n -gt 1200 ] && { fail "a program waiting on a full queue ignored SIGTERM"; kill -KILL $q_term; break; }
        sleep 0.05
    done
    wait $q_term
    timeout 120 "$zs" start -s full >"$tmp/again" 2>&1 &
    again=$!
    expect "start of another session meanwhile" 0 "ZODER_SESSION=other2" -- timeout 120 "$zs" start -s other2
    wait $again
    st=$?
    [ $st -eq 1 ] && grep -q "already running" "$tmp/again" || { fail "start of a full session: $st"; sed 's/^/    /' "$tmp/again"; }
    expect "stop with a full queue" 0 "ending pid $qpid" -- timeout 120 "$zs" stop -s full
    gone full "$qpid"
    "$zs" stop -s other2 || fail "stop other2"
else
    echo "skipped: a full listen queue ($(cat "$tmp/fill"))"
    kill -CONT "$qpid"
    "$zs" stop -s full >/dev/null
fi
stopped=""
exec 3>&-
wait $filler
}

# Few descriptors: start succeeds with a server that answers, or fails
# with the reason and leaves nothing behind.
scenario_few_descriptors() {
for n in 5 6 7 8 9 10 12 16 24 64; do
    sh -c "ulimit -n $n && exec \"\$0\" start -s lim$n" "$zs" >"$tmp/out" 2>"$tmp/err"
    st=$?
    if [ $st -eq 0 ]; then
        expect "server started with $n descriptors answers" 0 "running" -- "$zs" status -s "lim$n"
        # Its calls are served: a program's (through a region) and the shell's.
        out=$(ZODER_SESSION="lim$n" regina ./ask.rexx all 2>&1)
        [ "$out" = "ERROR:/1/" ] || fail "a program's calls to a server started with $n descriptors: $out"
        expect "the shell's call to a server started with $n descriptors" 0 "" -- "$zs" set -s "lim$n" A 1
        "$zs" stop -s "lim$n" >/dev/null || fail "stop lim$n"
    elif [ $st -eq 1 ] && grep -q "^zoder-session: cannot start session lim$n: ." "$tmp/err"; then
        expect "nothing left by a failed start ($n)" 1 "not running" -- "$zs" status -s "lim$n"
        [ -e "$XDG_RUNTIME_DIR/zoder/lim$n.sock" ] && fail "a failed start left its socket ($n)"
    else
        fail "start with $n descriptors: exit status $st"; sed 's/^/    /' "$tmp/out" "$tmp/err"
    fi
    [ $n -eq 5 ] && [ $st -eq 0 ] && fail "start with 5 descriptors reported success"
    [ $n -eq 64 ] && [ $st -ne 0 ] && fail "start with 64 descriptors failed"
done
}

# Directories: XDG_RUNTIME_DIR itself, and the session directory.
scenario_runtime_dir() {
mkdir -p "$tmp/xw"
for mode in 0777 0770 1777; do
    chmod $mode "$tmp/xw"
    expect "XDG_RUNTIME_DIR of mode $mode refused" 1 "XDG_RUNTIME_DIR that is not this user's alone" -- \
        env XDG_RUNTIME_DIR="$tmp/xw" "$zs" start -s x
done
chmod 0755 "$tmp/xw"
env XDG_RUNTIME_DIR="$tmp/xw" "$zs" start -s x >/dev/null || fail "start in an XDG_RUNTIME_DIR of mode 0755"
out=$(XDG_RUNTIME_DIR="$tmp/xw" ZODER_SESSION=x regina ./ask.rexx all 2>/dev/null)
[ "$out" = "ERROR:/1/" ] || fail "client in a safe XDG_RUNTIME_DIR: $out"
chmod 0777 "$tmp/xw"
out=$(XDG_RUNTIME_DIR="$tmp/xw" ZODER_SESSION=x regina ./ask.rexx all 2>/dev/null)
[ "$out" = "ERROR://" ] || fail "client in a world-writable XDG_RUNTIME_DIR: $out"
expect "stop refuses it too" 1 "XDG_RUNTIME_DIR" -- env XDG_RUNTIME_DIR="$tmp/xw" "$zs" stop -s x
chmod 0755 "$tmp/xw"
env XDG_RUNTIME_DIR="$tmp/xw" "$zs" stop -s x || fail "stop in xw"
}

# A session directory with group rights: start refuses it, a client
# reaches nothing through it.
scenario_group_rights() {
"$zs" start -s rights >/dev/null || fail "start rights"
chmod 0750 "$XDG_RUNTIME_DIR/zoder"
expect "a directory with group rights refused by start" 1 "mode 0700" -- "$zs" start -s g
out=$(ZODER_SESSION=rights regina ./ask.rexx all 2>/dev/null)
[ "$out" = "ERROR://" ] || fail "client in a directory with group rights: $out"
chmod 0700 "$XDG_RUNTIME_DIR/zoder"
"$zs" stop -s rights || fail "stop rights"
}

scenario_other_user() {
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1 && command -v setpriv >/dev/null; then
    as_nobody() { setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "$@"; }
    # Another user's directories, though of mode 0700.
    mkdir -p "$tmp/xo/zoder" && chmod 0700 "$tmp/xo" "$tmp/xo/zoder"
    chown nobody "$tmp/xo/zoder"
    expect "a session directory of another user refused by start" 1 "not a directory of this user's alone" -- \
        env XDG_RUNTIME_DIR="$tmp/xo" "$zs" start -s x
    chown root "$tmp/xo/zoder"
    chown nobody "$tmp/xo"
    expect "an XDG_RUNTIME_DIR of another user refused by start" 1 "XDG_RUNTIME_DIR that is not this user's alone" -- \
        env XDG_RUNTIME_DIR="$tmp/xo" "$zs" start -s x
    # A listener of another user, checking no peers, behind a socket in our
    # own directory: the client sends it nothing.
    mkdir -p "$tmp/ln" && chmod 0777 "$tmp/ln"
    chmod 0755 "$tmp"
    cp "$th" "$tmp/ln/tool_host"
    chmod 0755 "$tmp/ln/tool_host"
    if as_nobody test -x "$tmp/ln/tool_host"; then
        "$zs" start -s own >/dev/null || fail "start own"
        as_nobody "$tmp/ln/tool_host" listen "$tmp/ln/l.sock" >"$tmp/lout" 2>&1 &
        listener=$!
        if waitfor "$tmp/lout" listening; then
            mv "$tmp/ln/l.sock" "$XDG_RUNTIME_DIR/zoder/stolen.sock"
            out=$(ZODER_SESSION=stolen regina ./ask.rexx all 2>/dev/null)
            [ "$out" = "ERROR://" ] || fail "client of another user's listener: $out"
            wait $listener
            grep -qx "got 0" "$tmp/lout" || { fail "the client sent to another user's listener:"; sed 's/^/    /' "$tmp/lout"; }
        fi
        # The shell's commands refuse it too, each before sending a byte.
        for verb in get set drop list dump load; do
            case $verb in get|drop) args=A ;; set) args="A 1" ;; *) args="" ;; esac
            rm -f "$tmp/lout"
            as_nobody "$tmp/ln/tool_host" listen "$tmp/ln/l.sock" >"$tmp/lout" 2>&1 &
            listener=$!
            waitfor "$tmp/lout" listening && mv "$tmp/ln/l.sock" "$XDG_RUNTIME_DIR/zoder/stolen.sock" ||
                { fail "no listener for $verb"; kill $listener; wait $listener; continue; }
            echo 'zoder-session-dump 1' | "$zs" $verb -s stolen $args >"$tmp/vout" 2>&1
            st=$?
            [ $st -eq 3 ] || { fail "$verb to another user's listener: exit status $st"; sed 's/^/    /' "$tmp/vout"; }
            wait $listener
            grep -qx "got 0" "$tmp/lout" || { fail "$verb sent to another user's listener:"; sed 's/^/    /' "$tmp/lout"; }
            rm -f "$XDG_RUNTIME_DIR/zoder/stolen.sock"
        done
        "$zs" stop -s own >/dev/null
    else
        echo "skipped: a listener of another user (nobody cannot reach $tmp)"
    fi
else
    echo "skipped: directories and listeners of another user (needs root and the user nobody)"
fi
}

type "scenario_$scenario" 2>/dev/null | grep -q function || { echo "FAIL no scenario '$scenario'"; exit 1; }
"scenario_$scenario"
[ $failures -eq 0 ] && echo "session tool $scenario: all passed"
exit $failures
