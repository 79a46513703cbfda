#!/bin/sh
# zoder-run's command line: counts, output, exit status and its messages,
# how it finds a program, how it judges a program's result.
# Usage: zoder_run_test.sh ZODER_RUN HOST_DIR WORK_DIR VERSION
# Every file written from here on stays under 64 MiB: a runaway writer
# is stopped at once (SIGXFSZ) instead of filling the disk.
ulimit -S -f 131072 || exit 1
run="$1"
dir="$2"
tmp="$3/zoder-run-test.$$"
version="$4"
failures=0
rm -rf "$tmp"
mkdir -p "$tmp/macros" "$tmp/path" "$tmp/cwd/sub" || exit 1
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM HUP

fail() { echo "FAIL $*"; failures=$((failures + 1)); }

check() {  # check LABEL EXPECTED-STATUS GREP-PATTERN FILE -- command...
    label="$1" want="$2" pattern="$3" file="$4"
    shift 5
    "$@" >"$tmp/out" 2>"$tmp/err"
    got=$?
    if [ "$got" -ne "$want" ]; then
        fail "$label: exit status $got, expected $want"; cat "$tmp/out" "$tmp/err"
    elif [ -n "$pattern" ] && ! grep -q -- "$pattern" "$tmp/$file"; then
        fail "$label: no line matching '$pattern' in $file:"; cat "$tmp/$file"
    fi
}

check "all runs pass" 0 "thread 3 run 2" out -- "$run" -t 3 -r 2 "$dir/fails_on.rexx" 0 0
[ "$(grep -c '^thread' "$tmp/out")" -eq 6 ] || fail "expected 6 runs"
check "one run fails" 1 "thread 2 run 3 failed" err -- "$run" -t 2 -r 4 "$dir/fails_on.rexx" 2 3
[ "$(grep -c 'failed' "$tmp/err")" -eq 1 ] || fail "expected one failure line"
# Each say line comes out whole, however many threads say at once: every
# line is one thread's letter repeated, and none is lost.
cat >"$tmp/lines.rexx" <<'EOF'
parse arg me .
c = d2c(c2d('a') + me - 1)
do i = 1 to 300
    say copies(c, 500)
end
EOF
ulimit -f 16384
check "say lines whole" 0 "" out -- "$run" -t 8 "$tmp/lines.rexx"
[ "$(grep -c -E '^(a{500}|b{500}|c{500}|d{500}|e{500}|f{500}|g{500}|h{500})$' "$tmp/out")" -eq 2400 ] ||
    fail "say lines of 8 threads ran into each other or were lost"
check "missing program" 2 "no-such.rexx: not found" err -- "$run" "$tmp/no-such.rexx"
check "directory as program" 2 "sub: is a directory$" err -- "$run" -t 2 "$tmp/cwd/sub"
check "root directory as program" 2 "^zoder-run: /: is a directory$" err -- "$run" /
check "no program" 2 "usage" err -- "$run"
check "zero threads" 2 "-t wants a count" err -- "$run" -t 0 "$dir/fails_on.rexx"
check "non-numeric repeat" 2 "-r wants a count" err -- "$run" -r x "$dir/fails_on.rexx"
check "unknown option" 2 "unknown option '-q' (see zoder-run --help)" err -- "$run" -q "$dir/fails_on.rexx"
check "unknown option points to --help" 2 "zoder-run --help" err -- "$run" --bogus "$dir/fails_on.rexx"
check "unknown long option named" 2 "unknown option '--bogus'" err -- "$run" --bogus
for opt in --help -h; do
    check "$opt" 0 "^usage: zoder-run" out -- "$run" $opt
    [ -s "$tmp/err" ] && { fail "$opt wrote to standard error:"; cat "$tmp/err"; }
    grep -q -- "-h, --help" "$tmp/out" || fail "$opt does not list -h"
done
check "version" 0 "^zoder-run $version$" out -- "$run" --version
printf 'say (\n' >"$tmp/bad.rexx"
check "syntax error" 1 "thread 1 run 1 failed: REXX error" err -- "$run" "$tmp/bad.rexx"

# Finding the program as regina does. Each program says where it was found.
for place in macros path cwd; do
    printf "say 'found in %s'\n" "$place" >"$tmp/$place/where.rexx"
done
printf "say 'exact name'\n" >"$tmp/macros/plain"
printf "say 'suffix rex'\n" >"$tmp/macros/other.rex"
printf "say 'suffix rexx'\n" >"$tmp/macros/other.rexx"
printf "say 'own suffix'\n" >"$tmp/macros/mine.zz"
printf "say 'both: own suffix'\n" >"$tmp/macros/both.zz"
printf "say 'both: suffix rexx'\n" >"$tmp/macros/both.rexx"
printf "say 'both here: own suffix'\n" >"$tmp/cwd/both.zz"
printf "say 'both here: suffix rexx'\n" >"$tmp/cwd/both.rexx"
printf "say 'in sub'\n" >"$tmp/cwd/sub/deep.rexx"
# LABEL | REGINA_MACROS | PATH prefix | REGINA_SUFFIXES | NAME | expected output or "not found"
while IFS='|' read -r label macros path suffixes name want; do
    out=$(cd "$tmp/cwd" && env REGINA_MACROS="$macros" PATH="${path:+$path:}$PATH" \
          REGINA_SUFFIXES="$suffixes" "$run" "$name" 2>&1)
    case "$out" in
        *"$want"*) ;;
        *) fail "lookup $label: expected '$want', got '$out'" ;;
    esac
done <<EOF
bare name not taken from the current directory||||where.rexx|not found in REGINA_MACROS or PATH
bare name without suffix||||where|not found
REGINA_MACROS before PATH|$tmp/macros|$tmp/path||where|found in macros
PATH when not in REGINA_MACROS|$tmp/nothing|$tmp/path||where.rexx|found in path
second entry of REGINA_MACROS|$tmp/nothing:$tmp/macros|||where|found in macros
empty entry is the current directory|:$tmp/macros|||where|found in cwd
name as given before suffixes|$tmp/macros|||plain|exact name
.rexx before .rex|$tmp/macros|||other|suffix rexx
REGINA_SUFFIXES without dot|$tmp/macros||zz|mine|own suffix
REGINA_SUFFIXES before .rexx|$tmp/macros||zz|both|both: own suffix
REGINA_SUFFIXES before .rexx with a path|||.zz|./both|both here: own suffix
.rexx without REGINA_SUFFIXES|$tmp/macros|||both|both: suffix rexx
relative path from the current directory|$tmp/macros|||./where|found in cwd
path with directory and no suffix||||sub/deep|in sub
path is not searched in REGINA_MACROS|$tmp|||cwd/sub/deep|not found
EOF

# A program's result is compared as a number: every zero is success.
while IFS='|' read -r result want; do
    printf "exit '%s'\n" "$result" >"$tmp/result.rexx"
    "$run" "$tmp/result.rexx" >/dev/null 2>"$tmp/err"
    got=$?
    [ "$got" -eq "$want" ] || { fail "result '$result': exit status $got, expected $want"; cat "$tmp/err"; }
done <<'EOF'
0|0
00|0
0.0|0
 -0 |0
+0.00E+3|0
.0|0
|0
1|1
0.01|1
abc|1
0x|1
0E|1
- |1
EOF
exit $failures
