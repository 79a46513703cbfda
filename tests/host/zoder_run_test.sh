#!/bin/sh
# zoder-run's command line: counts, output, exit status and its messages.
# Usage: zoder_run_test.sh ZODER_RUN HOST_DIR
run="$1"
dir="$2"
failures=0
tmp="${TMPDIR:-/tmp}/zoder-run-test.$$"
mkdir -p "$tmp"
trap 'rm -rf "$tmp"' EXIT

check() {  # check LABEL EXPECTED-STATUS GREP-PATTERN FILE -- command...
    label="$1" want="$2" pattern="$3" file="$4"
    shift 5
    "$@" >"$tmp/out" 2>"$tmp/err"
    got=$?
    if [ "$got" -ne "$want" ]; then
        echo "FAIL $label: exit status $got, expected $want"; cat "$tmp/err"
        failures=$((failures + 1))
    elif [ -n "$pattern" ] && ! grep -q -- "$pattern" "$tmp/$file"; then
        echo "FAIL $label: no line matching '$pattern' in $file:"; cat "$tmp/$file"
        failures=$((failures + 1))
    fi
}

check "all runs pass" 0 "thread 3 run 2" out -- "$run" -t 3 -r 2 "$dir/fails_on.rexx" 0 0
[ "$(grep -c '^thread' "$tmp/out")" -eq 6 ] || { echo "FAIL: expected 6 runs"; failures=$((failures + 1)); }
check "one run fails" 1 "thread 2 run 3 failed" err -- "$run" -t 2 -r 4 "$dir/fails_on.rexx" 2 3
[ "$(grep -c 'failed' "$tmp/err")" -eq 1 ] || { echo "FAIL: expected one failure line"; failures=$((failures + 1)); }
check "missing program" 2 "cannot read" err -- "$run" "$tmp/no-such.rexx"
check "directory as program" 2 "" err -- "$run" -t 2 "$tmp/"
check "no program" 2 "usage" err -- "$run"
check "zero threads" 2 "-t wants a count" err -- "$run" -t 0 "$dir/fails_on.rexx"
check "non-numeric repeat" 2 "-r wants a count" err -- "$run" -r x "$dir/fails_on.rexx"
check "unknown option" 2 "usage" err -- "$run" -q "$dir/fails_on.rexx"
check "syntax error" 1 "thread 1 run 1 failed" err -- sh -c "printf 'say (\n' > '$tmp/bad.rexx' && exec '$run' '$tmp/bad.rexx'"
exit $failures
