#!/bin/sh
# zoder-session get/set/drop/list/dump/load as users run them: real
# servers, REXX programs under regina and zoder-run, dumps carried over a
# restart, malformed dumps refused whole, and the errors' exit statuses.
# One scenario a run, each in a scratch directory and with sessions of its
# own: the functions scenario_NAME below (tests/session/tests.cmake lists
# them).
# Usage: vars_test.sh SCENARIO ZODER_SESSION ZODER_RUN HERE EXAMPLES WORK
# Every file written from here on stays under 64 MiB: a runaway writer
# is stopped at once (SIGXFSZ) instead of filling the disk.
ulimit -S -f 131072 || exit 1
scenario="$1" zs="$2" run="$3" here="$4" examples="$5" work="$6"
failures=0
export LC_ALL=C
cleanup() {
    [ -n "$stopped" ] && kill -CONT "$stopped" 2>/dev/null
    for name in v demo rt mem memf; do "$zs" stop -s "$name" >/dev/null 2>&1; done
    rm -rf "$tmp"
}
. "$here/checks.sh"
scratch "v.$scenario"
cp "$here"/*.rexx .
# Sanitizer builds: regina, also when a shell starts it, gets the runtime
# preloaded (the commands are instrumented themselves).
preload_regina "$tmp/bin"
cat >replace.rexx <<'EOF'
call RxFuncAdd 'ZolLoadFuncs', 'zoder', 'ZolLoadFuncs'
call ZolLoadFuncs
exit ZodErValue('CHANGED', 'from rexx') \== ''
EOF

# The session v, in ZODER_SESSION from here on.
start_v() { eval "$("$zs" start -s v)"; }


# Wrong uses, with no session and with one.
scenario_usage() {
expect "get, no session" 3 "session v is not running" -- "$zs" get -s v X
# A wrong use is told as one before any session is looked for.
for use in "get" "get -n" "get A B" "set A" "set -v A" "drop" "list A B" "dump A" "load A"; do
    # shellcheck disable=SC2086
    expect "wrong use '$use', no session" 2 "usage of ${use%% *}" -- "$zs" $use
done
eval "$("$zs" start -s v)"
expect "get, no session" 3 "session nope is not running" -- "$zs" get -s nope X
expect "usage" 2 "usage" -- "$zs" get
expect "no command" 2 "usage" -- "$zs"
expect "an unknown command" 2 "unknown command 'fetch'" -- "$zs" fetch X
}

# The shell and REXX programs see one set of variables.
scenario_names() {
start_v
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
# Refusals and wrong uses: each with its status, a refused name costing
# the command's connection nothing (the later names of a drop go on).
"$zs" set ONE 1 && "$zs" set TWO 2 || fail "sets before the refusals"
while IFS='|' read -r label want pattern words; do
    eval "set -- $words"
    expect "$label" "$want" "$pattern" -- "$zs" "$@"
done <<'EOF'
an empty name (get)|4|bad name ''|get ''
an empty name (set)|4|bad name ''|set '' 1
an empty name among drops|4|bad name ''|drop one '' two
a bad session name (get)|4|bad session name 'a/b'|get -s a/b ONE
a bad session name (set)|4|bad session name 'a/b'|set -s a/b ONE 1
a bad session name (load)|4|bad session name 'a/b'|load -s a/b
-s without a name|2|-s wants a session name|get -s
EOF
expect "the names around the empty one dropped (first)" 1 "" -- "$zs" get ONE
expect "the names around the empty one dropped (last)" 1 "" -- "$zs" get TWO
"$zs" drop ONE TWO
"$zs" set FULL 1 || fail "set before the failing outputs"
while IFS='|' read -r label pattern words; do
    expect "$label" 4 "$pattern" -- sh -c "\"\$0\" $words" "$zs"
done <<'EOF'
a get to an output that fails|cannot write|get FULL >/dev/full
a list to an output that fails|cannot write|list >/dev/full
a set from an input that fails|cannot read the value|set X - <.
a load from an input that fails|cannot read the dump|load <.
EOF
"$zs" drop FULL
chmod 0750 "$XDG_RUNTIME_DIR/zoder"
expect "a socket directory with group rights" 4 "mode 0700" -- "$zs" get ONE
chmod 0700 "$XDG_RUNTIME_DIR/zoder"
long="A.$(printf '%03000d' 1)"
expect "a tail the pool may not take (get)" 4 "bad name 'A.000" -- "$zs" get "$long"
expect "a tail the pool may not take (set)" 4 "bad name 'A.000" -- "$zs" set "$long" 1
}

# A REXX program reads the shell's value; the shell reads a compound it set.
scenario_rexx() {
start_v
"$zs" set GREETING 'hello there' || fail "set before the REXX programs"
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
}

# Names as the pool derives them, listed sorted by bytes.
scenario_derived() {
start_v
regina ./vars_names.rexx || fail "vars_names.rexx"
printf '%s\n' 1X A. A.# A..7 A.1E3X A.7 A.x.Y\ z A.x.Y\ z. ABC.DEF B E. E.F I Q.x.Y\ z.7 S.v W.3B.C Z.!X >want
"$zs" list >got
cmp -s want got || { fail "list of derived names:"; diff want got | sed 's/^/    /'; }
"$zs" drop a. 1x b e. i abc. q. s. w. z.
expect "drops of stems leave nothing" 0 "" -- "$zs" list
[ -s "$tmp/out" ] && fail "list after the stems' drops: $(cat "$tmp/out")"
}

# 8 processes of 4 threads: list gives exactly their names.
scenario_many() {
start_v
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
}

# Values of any bytes and length, names with long tails, over a restart.
scenario_restart() {
start_v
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
head -1 d1 | grep -qx "zoder-session-dump 2" || fail "dump's version line"
tail -1 d1 | grep -qx "end 8 consistent" || fail "dump's end line: $(tail -1 d1)"
"$zs" stop -s v || fail "stop"
eval "$("$zs" start -s v)"
"$zs" load <d1 || fail "load"
"$zs" dump >d2 || fail "dump after load"
cmp -s d1 d2 || fail "dump, stop, start, load: not the same variables"
"$zs" get -n BIG | cmp -s - big || fail "16 MiB after the restart"
"$zs" get -n ODD | cmp -s - odd || fail "odd bytes after the restart"
[ "$("$zs" get LONG.T)" = tailed ] || fail "long tail after the restart"
}

# Malformed dumps: refused with their line, nothing changed.
# (On the variables and the dump of the restart scenario.)
scenario_malformed() {
scenario_restart
"$zs" drop BIG EMPTY
"$zs" dump >before
good='zoder-session-dump 2\nvar 3 2\nNEW\nxy\n'
v1='zoder-session-dump 1\nvar 3 2\nNEW\nxy\n'
while IFS='|' read -r label text why; do
    printf "$text" >bad
    expect "$label refused" 4 "dump refused, nothing loaded: line .*$why" -- "$zs" load <bad
    "$zs" dump >after
    cmp -s before after || fail "$label changed the session"
done <<EOF
bad version|zoder-session-dump 3\nvar 3 2\nNEW\nxy\nend 1 consistent\n|not a dump of this version
no end line|${good}|truncated: no end line
value longer than said|zoder-session-dump 2\nvar 3 1\nNEW\nxy\nend 1 consistent\n|not as long
count differs|${good}end 2 consistent\n|count differs
count past 2^64|${good}end 18446744073709551617 consistent\n|malformed end line
count with a leading zero|${good}end 01 consistent\n|malformed end line
bytes after the end|${good}end 1 consistent\nmore|bytes after it
a name twice|${good}var 3 1\nNEW\nz\nend 2 consistent\n|a name given twice
a name twice as the pool takes it|${good}var 3 1\nnew\nz\nend 2 consistent\n|a name given twice
a stem twice as the pool takes it|${good}stem 2 1\nS.\na\nstem 2 1\ns.\nb\nend 3 consistent\n|a name given twice
a compound twice, its stem in either case|${good}var 3 1\nC.x\na\nvar 3 1\nc.x\nb\nend 3 consistent\n|a name given twice
a zero name|zoder-session-dump 2\nvar 0 2\n\nxy\nend 1 consistent\n|name length
a name length with a leading zero|zoder-session-dump 2\nvar 03 2\nNEW\nxy\nend 1 consistent\n|2: malformed var line (name length
a value length with a leading zero|zoder-session-dump 2\nvar 3 02\nNEW\nxy\nend 1 consistent\n|2: malformed var line (value length
a name longer than the pool holds|zoder-session-dump 2\nvar 2147483648 1\nNEW\nxy\nend 1 consistent\n|2: malformed var line (name length
a stem line of no stem|${good}stem 3 1\nS.x\na\nend 2 consistent\n|5: a stem line.s name is not a stem
a drop line of no compound|${good}drop 1\nA\nend 2 consistent\n|5: a drop line's name is not a compound
a drop line cut short|${good}drop 3\nD.\nend 2 consistent\n|5: a name is not as long as its drop line
a compound set and dropped|${good}var 3 1\nC.x\na\ndrop 3\nc.x\nend 3 consistent\n|a name given twice
a stem line in the first version|${v1}stem 2 1\nS.\na\nend 2 consistent\n|5: expected a var line or
a name twice in the first version|${v1}var 3 1\nnew\nz\nend 2 consistent\n|a name given twice
second bad var line|${good}var x 1\nA\nz\nend 2 consistent\n|5: malformed var line
EOF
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
}

# Standard input is read no further than a value or a dump can go:
# endless input under a memory limit ends in the refusal, never an abort.
scenario_endless() {
start_v
if [ -n "$ZODER_TEST_PRELOAD" ]; then
    echo "skipped: input under a memory limit (a sanitizer runtime reserves more address space)"
else
    "$zs" dump >before
    while IFS='|' read -r label feed pattern words; do
        # shellcheck disable=SC2086
        expect "$label" 4 "$pattern" -- sh -c "($feed) | head -c 1073741824 | prlimit --as=268435456 \"\$0\" $words" "$zs"
    done <<'EOF'
a set from an endless pipe|yes|^zoder-session: value too long for 'X' (no memory for more than|set X -
a load of endless lines|yes|dump refused, nothing loaded: line 1: not a dump|load
a load of endless lines after the first|echo zoder-session-dump 1; yes|dump refused, nothing loaded: line 2: expected a var line|load
a load of an endless line after the first|echo zoder-session-dump 1; cat /dev/zero|dump refused, nothing loaded: line 2: expected a var line|load
a load of an endless end line|printf 'zoder-session-dump 1\nend 0 consistent'; cat /dev/zero|dump refused, nothing loaded: line 2: malformed end line|load
a load of an endless long value|printf 'zoder-session-dump 1\nvar 1 2000000000\nA\n'; yes|^zoder-session: dump refused, nothing loaded: no memory for more than|load
a load of a long value cut short|printf 'zoder-session-dump 1\nvar 1 2000000000\nA\nxy'|dump refused, nothing loaded: line 2: truncated variable|load
EOF
    # A file one byte longer than a value may be, of no bytes written.
    (ulimit -S -f unlimited && truncate -s 2147483648 toolong) || fail "truncate"
    expect "a set from a file too long" 4 "^zoder-session: value too long for 'X'$" -- prlimit --as=268435456 "$zs" set X - <toolong
    rm -f toolong
    # Nothing thrown ends a command: a value with no room to hold it.
    head -c 16777216 /dev/zero | "$zs" set LARGE - || fail "set LARGE"
    expect "a get with no memory for the value" 4 "get: out of memory; the command stopped" -- \
        prlimit --as=16777216 "$zs" get LARGE
    "$zs" drop LARGE
    "$zs" dump >after
    cmp -s before after || fail "refused input changed the session"
fi
}

# A dump while the session changes says so, whatever the change: one
# that leaves the count of variables as it was too. The reader takes a few
# bytes, which the dump writes only once it holds its first slice (16 MiB,
# alone in it), then the change comes before the dump can ask for the next.
scenario_changing() {
start_v
head -c 16777216 /dev/zero | tr '\0' 'z' >big
"$zs" set BIG - <big
"$zs" set CHANGED before
printf 'zoder-session-dump 2\nvar 7 6\nCHANGED\nloaded\nend 1 consistent\n' >replace.dump
mkfifo fifo
while IFS='|' read -r label command; do
    "$zs" dump >fifo 2>dump.err &
    dumper=$!
    exec 3<fifo
    dd bs=64 count=1 <&3 >part 2>/dev/null
    sh -c "$command" || fail "$label during a dump"
    cat <&3 >>part
    exec 3<&-
    wait $dumper
    got=$?
    [ $got -eq 5 ] || fail "a dump across $label: exit status $got, expected 5"
    tail -1 part | grep -qx "end [0-9]* changed" || fail "a dump across $label: end line $(tail -1 part | head -c 80)"
    grep -q "changed during the dump" dump.err || fail "a dump across $label: no message"
done <<EOF
a new variable|"$zs" set CHANGED.NEW yes
a replacing set|"$zs" set CHANGED again
a replacing set from REXX|regina ./replace.rexx
a drop|"$zs" drop CHANGED.NEW
a load that replaces|"$zs" load <replace.dump
EOF
"$zs" dump >d3
tail -1 d3 | grep -qx "end [0-9]* consistent" || fail "a quiet dump after it: $(tail -1 d3)"
}

# A server that does not answer: the command gives up after the bound.
scenario_unanswered() {
start_v
"$zs" set NEW xy || fail "set before the stop"
pid=$("$zs" status | sed -n 's/.*pid \([0-9]*\),.*/\1/p')
kill -STOP "$pid" && stopped=$pid
expect "a stopped server" 3 "session v does not answer" -- "$zs" get NEW
kill -CONT "$pid"; stopped=
expect "answers again" 0 "^xy$" -- "$zs" get NEW
}

# dump, stop, start, load gives back every form the pool holds: stems with
# and without defaults (an empty one too), the compound of the empty tail
# beside a stem's default, every byte value in values and tails, names of
# every length; read by REXX programs on both sides of the restart.
scenario_roundtrip() {
"$zs" start -s rt >/dev/null || fail "start -s rt"
ZODER_SESSION=rt regina ./roundtrip.rexx set || fail "roundtrip.rexx set"
ZODER_SESSION=rt regina ./roundtrip.rexx check || fail "roundtrip.rexx check before the restart"
"$zs" list -s rt >rt.list || fail "list with long names"
[ "$(wc -l <rt.list)" -eq 20 ] || fail "list with long names: $(wc -l <rt.list) names, expected 20"
"$zs" dump -s rt >rt1 || fail "dump with long names"
[ "$(grep -c '^stem ' rt1)" -eq 5 ] || fail "dump: $(grep -c '^stem ' rt1) stem lines, expected 5"
[ "$(grep -c '^drop ' rt1)" -eq 2 ] || fail "dump: $(grep -c '^drop ' rt1) drop lines, expected 2"
tail -1 rt1 | grep -qx "end 22 consistent" || fail "dump with long names: end line $(tail -1 rt1 | head -c 80)"
expect "status counts no dropped compound" 0 ", 20 variables" -- "$zs" status -s rt
"$zs" stop -s rt && "$zs" start -s rt >/dev/null || fail "restart of rt"
"$zs" load -s rt <rt1 || fail "load of every form"
"$zs" dump -s rt >rt2 || fail "dump after the load"
cmp -s rt1 rt2 || fail "dump, stop, start, load: not the same variables"
ZODER_SESSION=rt regina ./roundtrip.rexx check || fail "roundtrip.rexx check after dump, stop, start, load"
# A stem's set gives its dropped compounds the new default, as in REXX.
"$zs" set -s rt G. new
[ "$("$zs" dump -s rt | grep -c '^drop ')" -eq 0 ] || fail "a stem's set left drop lines"
[ "$("$zs" get -s rt G.X)" = new ] || fail "a stem's set: its dropped compound not given the default"
# A dump of the first version still loads, a stem's name as its default.
"$zs" stop -s rt && "$zs" start -s rt >/dev/null || fail "restart of rt"
printf 'zoder-session-dump 1\nvar 6 1\nCOUNT.\n7\nvar 7 1\nCOUNT.X\n1\nend 2 consistent\n' | "$zs" load -s rt ||
    fail "load of a first-version dump"
[ "$("$zs" get -s rt COUNT.pear)" = 7 ] || fail "a first-version dump: the stem's default lost"
[ "$("$zs" get -s rt COUNT.X)" = 1 ] || fail "a first-version dump: its compound lost"
"$zs" stop -s rt
}

# A stem's drop takes its own names only, from list and status alike.
scenario_stem_drop() {
start_v
"$zs" set A.X 1 && "$zs" set AB.X 2 && "$zs" set A 3 || fail "sets before a stem's drop"
before=$("$zs" status | sed -n 's/.*, \([0-9]*\) variables.*/\1/p')
"$zs" drop A.
printf 'A\nAB.X\n' >want
"$zs" list 'A*' >got
cmp -s want got || fail "drop A. took other names: $(tr '\n' ' ' <got)"
after=$("$zs" status | sed -n 's/.*, \([0-9]*\) variables.*/\1/p')
[ "$after" -eq $((before - 1)) ] || fail "drop A. counted: $before variables, then $after"
"$zs" drop A AB.
}

# A refused name is counted whichever batch it comes in.
scenario_refused() {
start_v
awk 'BEGIN { print "zoder-session-dump 2"; print "var 3 1"; print "A B"; print "x"
    for (i = 1; i < 200; i++) { n = "R." i; printf "var %d 1\n%s\nr\n", length(n), n }
    print "end 200 consistent" }' >refused.dump
expect "a refused name among 200" 4 "1 of 200 variables refused" -- "$zs" load <refused.dump
[ "$("$zs" get R.199)" = r ] || fail "a refused name among 200: the others not set"
"$zs" drop R.
}

# A load that does not fit in the server's memory is refused where it runs
# out; the session and its variables go on. A dump whose value the server
# has no room to fetch fails, rather than write it empty. (Not under a
# sanitizer, whose shadow memory no address space limit leaves room for.)
scenario_memory() {
start_v
# The server's address space limited to what it uses and N kB more.
limit() {
    lpid=$("$zs" status -s "$1" | sed -n 's/.*pid \([0-9]*\),.*/\1/p')
    vm=$(sed -n 's/^VmSize:[^0-9]*\([0-9]*\) kB/\1/p' "/proc/$lpid/status")
    [ -n "$vm" ] && prlimit --pid "$lpid" --as=$(((vm + $2) * 1024)) || fail "no limit set on session $1"
}
if command -v prlimit >/dev/null && [ -z "$ZODER_TEST_PRELOAD" ]; then
    "$zs" start -s mem >/dev/null && "$zs" set -s mem KEEP yes || fail "start -s mem"
    mpid=$("$zs" status -s mem | sed -n 's/.*pid \([0-9]*\),.*/\1/p')
    limit mem 60000
    awk 'BEGIN { print "zoder-session-dump 2"
        for (i = 0; i < 1000000; i++) { n = "M." i; printf "var %d 20\n%s\nxxxxxxxxxxxxxxxxxxxx\n", length(n), n }
        print "end 1000000 consistent" }' >mem.dump
    expect "a load past the memory limit" 4 "of 1000000 variables refused" -- "$zs" load -s mem <mem.dump
    expect "the session after it" 0 "running, pid $mpid" -- "$zs" status -s mem
    expect "its variable after it" 0 "^yes$" -- "$zs" get -s mem KEEP
    expect "a set after it" 0 "" -- "$zs" set -s mem AFTER 1
    expect "the first batch loaded" 0 "^xxxxxxxxxxxxxxxxxxxx$" -- "$zs" get -s mem M.0
    "$zs" stop -s mem
    rm -f mem.dump
    "$zs" start -s memf >/dev/null && "$zs" set -s memf SMALL yes || fail "start -s memf"
    head -c 100000000 /dev/zero | tr '\0' z | "$zs" set -s memf BIG - || fail "set of 100 MB"
    limit memf 50000
    "$zs" dump -s memf >memf.dump 2>memf.err
    got=$?
    [ $got -eq 4 ] || fail "a dump without room for a value: exit status $got, expected 4 ($(tail -c 40 memf.dump))"
    grep -q "cannot walk its variables" memf.err || fail "a dump without room for a value: $(cat memf.err)"
    expect "the session after it" 0 "^yes$" -- "$zs" get -s memf SMALL
    "$zs" stop -s memf
    rm -f memf.dump
else
    echo "skipped: a load past the memory limit (no prlimit, or a sanitizer)"
fi
}

# The README's script, as it is.
scenario_readme() {
start_v
env PATH="$(dirname "$zs"):$PATH" sh "$examples/session_shell.sh" >readme 2>&1
printf 'hello world REXX\nGREETING\nSEEN.REXX\nSEEN.WORLD\n' >readme.want
cmp -s readme readme.want || { fail "the README's script:"; sed 's/^/    /' readme; }
}

type "scenario_$scenario" 2>/dev/null | grep -q function || { echo "FAIL no scenario '$scenario'"; exit 1; }
"scenario_$scenario"
[ $failures -eq 0 ] && echo "session vars $scenario: all passed"
exit $failures
