#!/bin/sh
# The REXX-level tests (ctest -R '^rexx\.') of the normal build under valgrind
# memcheck: no leak (definite or indirect) and no invalid access, long fetches
# included (values that Regina's pool allocates and Regina frees). The
# suppressions in tests/sanitizer/valgrind.supp cover Regina only. Children
# that Regina forks for ADDRESS SYSTEM are not judged: between fork and exec
# they hold copies of every thread's interpreter state, unreachable there.
set -e
cd "$(dirname "$0")/../.."
. scripts/deps.sh
zoder_ensure_packages $ZODER_BUILD_PACKAGES valgrind
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
rm -f build/Testing/Temporary/MemoryChecker.*.log
ctest --test-dir build -T memcheck -R '^rexx\.' --output-on-failure -j"$(nproc)" \
    --overwrite MemoryCheckCommand="$(command -v valgrind)" \
    --overwrite "MemoryCheckCommandOptions=--error-exitcode=97 --child-silent-after-fork=yes --leak-check=full --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect --num-callers=30" \
    --overwrite MemoryCheckSuppressionFile="$PWD/tests/sanitizer/valgrind.supp" || {
    for log in build/Testing/Temporary/MemoryChecker.*.log; do
        grep -q 'ERROR SUMMARY: [1-9]\|definitely lost: [1-9]\|indirectly lost: [1-9]' "$log" && cat "$log"
    done
    exit 1
}
