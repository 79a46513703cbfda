#!/bin/sh
# The library exports exactly the functions of its table, and nothing else.
# Usage: exports_test.sh LIBRARY TABLE_LISTER
# Every file written from here on stays under 64 MiB: a runaway writer
# is stopped at once (SIGXFSZ) instead of filling the disk.
ulimit -S -f 131072 || exit 1
lib="$1"
lister="$2"
want=$("$lister" | sort)
got=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWi]$/ { print $3 }' | sed 's/@.*//' | sort)
if [ -z "$want" ] || [ "$want" != "$got" ]; then
    echo "FAIL exports differ from the table:"
    echo "table:"; echo "$want"
    echo "exported:"; echo "$got"
    exit 1
fi
echo "exports: all passed"
