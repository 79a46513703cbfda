#!/bin/sh
# Every table of the library must be initialised before any code runs: the
# load constructor creates semaphores in them, and a table that C++ fills
# in by a dynamic initialiser afterwards would wipe them out. So the library
# must have no dynamic initialiser at all.
# Every file written from here on stays under 64 MiB: a runaway writer
# is stopped at once (SIGXFSZ) instead of filling the disk.
ulimit -S -f 131072 || exit 1
lib="$1"
found=$(nm -C "$lib" | grep -E "_GLOBAL__sub_I|__static_initialization_and_destruction")
if [ -n "$found" ]; then
    echo "FAIL dynamic initialisers in $lib:"
    echo "$found"
    exit 1
fi
echo "static init: all passed"
