#!/bin/sh
# Random programs of compound calls against the same names as plain REXX
# variables (shr_tails_table.rexx random SEED COUNT), each in a process of
# its own so that a crash ends only its own run and is reported as one.
# Usage: shr_tails_random.sh PROGRAM FIRST-SEED RUNS CALLS [RUNNER...]
# Every file written from here on stays under 64 MiB: a runaway writer
# is stopped at once (SIGXFSZ) instead of filling the disk.
ulimit -S -f 131072 || exit 1
program="$1" first="$2" runs="$3" calls="$4"
shift 4
[ $# -eq 0 ] && set -- regina
# Sanitizer builds: the programs get the runtime preloaded, this shell not.
[ -n "$ZODER_TEST_PRELOAD" ] && set -- env LD_PRELOAD="$ZODER_TEST_PRELOAD" "$@"
failed=0
seed=$first
while [ "$seed" -lt $((first + runs)) ]; do
    out=$("$@" "$program" random "$seed" "$calls" 2>&1)
    rc=$?
    if [ $rc -ne 0 ]; then
        echo "FAIL seed $seed: exit status $rc"
        printf '%s\n' "$out" | head -20
        failed=$((failed + 1))
    fi
    seed=$((seed + 1))
done
[ $failed -eq 0 ] && echo "shr_tails_random: $runs programs passed"
exit $failed
