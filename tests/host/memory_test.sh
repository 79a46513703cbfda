#!/bin/sh
# The package under memory exhaustion: regina with 100 MB of address space
# sets a value of 30 MB, which the server has no room to copy. The process
# must go on. Usage: memory_test.sh HOST_DIR REXX_LIB_DIR
# Every file written from here on stays under 64 MiB: a runaway writer
# is stopped at once (SIGXFSZ) instead of filling the disk.
ulimit -S -f 131072 || exit 1
dir="$1"
lib="$2"
# A sanitizer runtime reserves far more address space than the limit allows.
if [ -n "${ZODER_TEST_PRELOAD:-}" ]; then
    echo "memory: skipped under a sanitizer"
    exit 0
fi
cd "$dir" || exit 1
ulimit -v 100000 || exit 1
# One malloc arena for every thread: the address space a thread's own arena
# reserves would otherwise decide, at random, what room is left.
export MALLOC_ARENA_MAX=1
REGINA_MACROS="$lib" regina ./memory.rexx 30000000
