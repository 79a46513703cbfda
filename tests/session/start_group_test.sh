#!/bin/sh
# The server of `start` among the processes of the shell that started it:
# in that shell's autogroup (so that on a shared CPU it competes as one of
# the shell's programs, not as a group of its own against all its callers
# together), yet in no process group the shell's terminal signals, so that
# the hangup of that terminal (SIGHUP to its session's leader and to the
# leader's process group) leaves it serving.
# Usage: start_group_test.sh ZODER_SESSION HERE WORK
ulimit -S -f 131072 || exit 1
zs="$1" here="$2" work="$3"
failures=0
tmp="$work/g.$$"
rm -rf "$tmp"
mkdir -p "$tmp/x"
chmod 0700 "$tmp/x"
export XDG_RUNTIME_DIR="$tmp/x"
unset ZODER_SESSION
leader=""
cleanup() {
    [ -n "$leader" ] && kill "$leader" 2>/dev/null
    "$zs" stop -s hup >/dev/null 2>&1
    rm -rf "$tmp"
}
trap cleanup EXIT
trap "exit 1" TERM INT HUP
. "$here/checks.sh"


# A shell that leads a session of its own, as a login shell leads its
# terminal's: it starts the server, says so, and waits to be hung up.
setsid sh -c 'echo "leader $$" >"$1/state"; "$2" start -s hup >/dev/null 2>"$1/err" && echo started >>"$1/state"; exec sleep 600' \
    sh "$tmp" "$zs" </dev/null >/dev/null 2>&1 &
waitfor "$tmp/state" started || { sed 's/^/    /' "$tmp/err"; exit 1; }
leader=$(sed -n 's/^leader //p' "$tmp/state")
server=$("$zs" status -s hup | sed -n 's/.*pid \([0-9]*\),.*/\1/p')
[ -n "$server" ] || fail "no pid in the status of the started server"

if [ -r "/proc/$leader/autogroup" ] && [ -r /proc/$$/autogroup ]; then
    mine=$(cut -d' ' -f1 /proc/$$/autogroup)
    shells=$(cut -d' ' -f1 "/proc/$leader/autogroup")
    servers=$(cut -d' ' -f1 "/proc/$server/autogroup")
    # setsid gave the shell an autogroup of its own: the check below can tell.
    [ "$shells" != "$mine" ] || fail "the session leader shares the test's autogroup ($mine)"
    [ "$servers" = "$shells" ] || fail "the server's autogroup $servers is not its starter's $shells"
else
    echo "no /proc/PID/autogroup: the autogroup is not checked"
fi

# The hangup: what the kernel sends to the session's leader and its
# foreground process group.
kill -HUP "-$leader" || fail "no SIGHUP to the process group of the session leader"
kill -HUP "$leader" 2>/dev/null
n=0
while kill -0 "$leader" 2>/dev/null; do
    n=$((n + 1))
    [ $n -gt 1200 ] && { fail "the session leader did not end on SIGHUP"; break; }
    sleep 0.05
done
wait
leader=""
expect "the server after its terminal's hangup" 0 "running" -- "$zs" status -s hup
expect "a set after the hangup" 0 "" -- "$zs" set -s hup A 1
expect "a get after the hangup" 0 "^1$" -- "$zs" get -s hup A
expect "the stop of the server" 0 "" -- "$zs" stop -s hup

[ $failures -eq 0 ] && echo "start group: all passed"
exit $failures
