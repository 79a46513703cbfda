#!/bin/sh
# zoder-session get/set/drop/list/dump/load as users run them: real
# servers, REXX programs under regina and zoder-run, dumps carried over a
# restart, malformed dumps refused whole, and the errors' exit statuses.
# Usage: vars_test.sh ZODER_SESSION ZODER_RUN HERE EXAMPLES WORK
# Every file written from here on stays under 64 MiB: a runaway writer
# is stopped at once (SIGXFSZ) instead of filling the disk.
ulimit -f 131072 || exit 1
zs="$1" run="$2" here="$3" examples="$4" work="$5"
failures=0
tmp="$work/v.$$"
rm -rf "$tmp"
mkdir -p "$tmp/x"
export XDG_RUNTIME_DIR="$tmp/x"
export LC_ALL=C
unset ZODER_SESSION
cleanup() {
    [ -n "$stopped" ] && kill -CONT "$stopped" 2>/dev/null
    for name in v demo; do "$zs" stop -s "$name" >/dev/null 2>&1; done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap "exit 1" TERM INT HUP
cd "$tmp"
. "$here/checks.sh"
cp "$here"/*.rexx .
# Sanitizer builds: regina, also when a shell starts it, gets the runtime
# preloaded (the commands are instrumented themselves).
if [ -n "$ZODER_TEST_PRELOAD" ]; then
    mkdir -p "$tmp/bin"
    printf '#!/bin/sh\nLD_PRELOAD="%s" exec "%s" "$@"\n' "$ZODER_TEST_PRELOAD" "$(command -v regina)" >"$tmp/bin/regina"
    chmod 0755 "$tmp/bin/regina"
    PATH="$tmp/bin:$PATH"
    export PATH
fi

expect "get, no session" 3 "session v is not running" -- "$zs" get -s v X
# A wrong use is told as one before any session is looked for.
for use in "get" "get -n" "get A B" "set A" "set -v A" "drop" "list A B" "dump A" "load A"; do
    # shellcheck disable=SC2086
    expect "wrong use '$use', no session" 2 "usage of ${use%% *}" -- "$zs" $use
done
eval "$("$zs" start -s v)"
expect "get, no session" 3 "session nope is not running" -- "$zs" get -s nope X

# The shell and REXX programs see one set of variables.
expect "set of a new name" 0 "^new$" -- "$zs" set -v Greeting hello
expect "set of it again" 0 "^replaced$" -- "$zs" set -v GREETING 'hello there'
expect "get without a value" 1 "" -- "$zs" get nothing.here
[ -s "$tmp/out" ] && fail "get without a value printed: $(cat "$tmp/out")"
expect "bad name (get)" 4 "bad name 'a b'" -- "$zs" get 'a b'
expect "bad name (set)" 4 "bad name 'a b'" -- "$zs" set 'a b' 1
expect "bad name (drop)" 4 "bad name 'a b'" -- "$zs" drop 'a b'
"$zs" set DROPPED.TOO 1 || fail "set before a drop with a bad name"
expect "a bad name among drops" 4 "bad name 'a b'" -- "$zs" drop 'a b' dropped.too
expect "the good name dropped all the same" 1 "" -- "$zs" get DROPPED.TOO
expect "usage" 2 "usage" -- "$zs" get
expect "no command" 2 "usage" -- "$zs"
expect "an unknown command" 2 "unknown command 'fetch'" -- "$zs" fetch X
long="A.$(printf '%03000d' 1)"
expect "a tail the pool may not take (get)" 4 "bad name 'A.000" -- "$zs" get "$long"
expect "a tail the pool may not take (set)" 4 "bad name 'A.000" -- "$zs" set "$long" 1
cat >shell_read.rexx <<'EOF'
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
if ZodErValue('greeting') \== 'hello there' then exit 1
call ZodErValue 'i', 'x y'
call ZodErValue 'ANSWER.i', 'from rexx'
exit 0
EOF
regina ./shell_read.rexx || fail "a REXX program did not read the shell's value"
expect "a compound set by REXX, tail resolved" 0 "^from rexx$" -- "$zs" get answer.I
[ "$("$zs" get 'ANSWER.i')" = "from rexx" ] || fail "get of ANSWER.i"
"$zs" drop answer.i i greeting || fail "drop"
expect "dropped" 1 "" -- "$zs" get greeting
expect "drop leaves nothing listed" 0 "" -- "$zs" list
[ -s "$tmp/out" ] && fail "list after the drops: $(cat "$tmp/out")"

# Names as the pool derives them, listed sorted by bytes.
regina ./vars_names.rexx || fail "vars_names.rexx"
printf '%s\n' 1X A. A.# A..7 A.1E3X A.7 A.x.Y\ z A.x.Y\ z. ABC.DEF B E. E.F I Q.x.Y\ z.7 S.v W.3B.C Z.!X >want
"$zs" list >got
cmp -s want got || { fail "list of derived names:"; diff want got | sed 's/^/    /'; }
"$zs" drop a. 1x b e. i abc. q. s. w. z.
expect "drops of stems leave nothing" 0 "" -- "$zs" list
[ -s "$tmp/out" ] && fail "list after the stems' drops: $(cat "$tmp/out")"

# 8 processes of 4 threads: list gives exactly their names.
pids=""
for p in 1 2 3 4 5 6 7 8; do
    "$run" -t 4 ./many.rexx "$p" 200 >"$tmp/many.$p" 2>&1 &
    pids="$pids $!"
done
for pid in $pids; do wait "$pid" || fail "a many.rexx process failed"; done
for p in 1 2 3 4 5 6 7 8; do for t in 1 2 3 4; do
    i=1; while [ $i -le 200 ]; do echo "K.$p.$t.$i"; i=$((i + 1)); done
done; done | sort >want
"$zs" list 'K.*' >got || fail "list K.*"
cmp -s want got || fail "list after 8 x 4 differs from the names set: $(wc -l <got) lines"
[ "$("$zs" list | wc -l)" -eq 6401 ] || fail "list of all is not 6,400 keys and COMMON"
expect "status counts as list" 0 ", 6401 variables" -- "$zs" status
"$zs" drop K. COMMON

# Values of any bytes and length, names with long tails, over a restart.
head -c 16777216 /dev/zero | tr '\0' 'z' >big
printf 'a\000b\nc\377' >odd
"$zs" set BIG - <big && "$zs" set ODD - <odd && "$zs" set EMPTY '' &&
    printf '' | "$zs" set EMPTY2 - || fail "sets from standard input"
"$zs" set T "$(printf '%02000d' 7)" && "$zs" set LONG.T tailed || fail "long tail"
"$zs" set NL "$(printf 'line\nbreak')" && "$zs" set W.NL newline-tail || fail "newline tail"
expect "list escapes a newline" 0 '^W.line\\nbreak$' -- "$zs" list 'W.*'
"$zs" set CTL "$(printf 'a\tb\rc\\d\001e\177')" && "$zs" set W.CTL control-tail || fail "control tail"
expect "list escapes the others" 0 '^W.a\\tb\\rc\\\\d\\x01e\\x7F$' -- "$zs" list 'W.a*'
"$zs" drop W.CTL CTL
"$zs" get -n BIG | cmp -s - big || fail "16 MiB back by get"
"$zs" get -n ODD | cmp -s - odd || fail "odd bytes back by get"
"$zs" dump >d1 || fail "dump"
head -1 d1 | grep -qx "zoder-session-dump 1" || fail "dump's version line"
tail -1 d1 | grep -qx "end 8 consistent" || fail "dump's end line: $(tail -1 d1)"
"$zs" stop -s v || fail "stop"
eval "$("$zs" start -s v)"
"$zs" load <d1 || fail "load"
"$zs" dump >d2 || fail "dump after load"
cmp -s d1 d2 || fail "dump, stop, start, load: not the same variables"
"$zs" get -n BIG | cmp -s - big || fail "16 MiB after the restart"
"$zs" get -n ODD | cmp -s - odd || fail "odd bytes after the restart"
[ "$("$zs" get LONG.T)" = tailed ] || fail "long tail after the restart"

# Malformed dumps: refused with their line, nothing changed.
"$zs" drop BIG EMPTY
"$zs" dump >before
good='zoder-session-dump 1\nvar 3 2\nNEW\nxy\n'
while IFS='|' read -r label text why; do
    printf "$text" >bad
    expect "$label refused" 4 "dump refused, nothing loaded: line .*$why" -- "$zs" load <bad
    "$zs" dump >after
    cmp -s before after || fail "$label changed the session"
done <<EOF
bad version|zoder-session-dump 2\nvar 3 2\nNEW\nxy\nend 1 consistent\n|not a dump of this version
no end line|${good}|truncated: no end line
value longer than said|zoder-session-dump 1\nvar 3 1\nNEW\nxy\nend 1 consistent\n|not as long
count differs|${good}end 2 consistent\n|count differs
bytes after the end|${good}end 1 consistent\nmore|bytes after it
a name twice|${good}var 3 1\nNEW\nz\nend 2 consistent\n|a name given twice
a zero name|zoder-session-dump 1\nvar 0 2\n\nxy\nend 1 consistent\n|name length
second bad var line|${good}var x 1\nA\nz\nend 2 consistent\n|5: malformed var line
EOF
{ printf 'zoder-session-dump 1\nvar 65537 1\n'; head -c 65537 /dev/zero | tr '\0' A; printf '\nx\nend 1 consistent\n'; } >bad
expect "a name too long refused" 4 "line 2: malformed var line (name length" -- "$zs" load <bad
size=$(wc -c <d1)
head -c $((size / 2)) d1 >cut
expect "truncated dump refused" 4 "truncated variable" -- "$zs" load <cut
sed '2s/^var \([0-9]*\) 16777216$/var \1 16777215/' d1 >corrupt
cmp -s d1 corrupt && fail "the corruption changed nothing"
expect "corrupted dump refused" 4 "line 2: a name or value is not as long" -- "$zs" load <corrupt
"$zs" dump >after
cmp -s before after || fail "a truncated or corrupted dump changed the session"
printf "${good}end 1 changed\n" | "$zs" load || fail "a good dump refused"
[ "$("$zs" get NEW)" = xy ] || fail "load merges: NEW"
[ "$("$zs" get T | wc -c)" -eq 2001 ] || fail "load merges: T kept"

# A dump while the session changes says so. The reader takes a few bytes,
# which the dump writes only once it holds its first slice (16 MiB, alone
# in it), then a set comes before the dump can ask for the next.
"$zs" set BIG - <big
mkfifo fifo
"$zs" dump >fifo 2>dump.err &
dumper=$!
exec 3<fifo
dd bs=64 count=1 <&3 >part 2>/dev/null
"$zs" set CHANGED yes || fail "set during a dump"
cat <&3 >>part
exec 3<&-
wait $dumper
got=$?
[ $got -eq 5 ] || fail "a dump across a change: exit status $got, expected 5"
tail -1 part | grep -qx "end [0-9]* changed" || fail "a dump across a change: end line $(tail -1 part | head -c 80)"
grep -q "changed during the dump" dump.err || fail "a dump across a change: no message"
"$zs" dump >d3
tail -1 d3 | grep -qx "end [0-9]* consistent" || fail "a quiet dump after it: $(tail -1 d3)"

# A server that does not answer: the command gives up after the bound.
pid=$("$zs" status | sed -n 's/.*pid \([0-9]*\),.*/\1/p')
kill -STOP "$pid" && stopped=$pid
expect "a stopped server" 3 "session v does not answer" -- "$zs" get NEW
kill -CONT "$pid"; stopped=
expect "answers again" 0 "^xy$" -- "$zs" get NEW

# The README's script, as it is.
env PATH="$(dirname "$zs"):$PATH" sh "$examples/session_shell.sh" >readme 2>&1
printf 'hello world REXX\nGREETING\nSEEN.REXX\nSEEN.WORLD\n' >readme.want
cmp -s readme readme.want || { fail "the README's script:"; sed 's/^/    /' readme; }

[ $failures -eq 0 ] && echo "session vars: all passed"
exit $failures
