#!/bin/sh
# The REXX-level tests (ctest -R '^rexx\.') of the normal build under valgrind
# memcheck: no leak (definite or indirect) and no invalid access, long fetches
# included (values that Regina's pool allocates and Regina frees). The
# suppressions in tests/sanitizer/valgrind.supp cover Regina only. Children
# that Regina forks for ADDRESS SYSTEM are not judged: between fork and exec
# they hold copies of every thread's interpreter state, unreachable there.
# Left out: rexx.demo, whose output shows its command's status, which is
# valgrind's verdict on such a child here; its calls are all in the others.
set -e
cd "$(dirname "$0")/../.."
. scripts/deps.sh
zoder_ensure_packages $ZODER_BUILD_PACKAGES valgrind
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
rm -rf build/Testing
# ctest -T reads its memcheck settings from the dashboard file; with one in
# place it has nothing to complain about, and the dashboard lines it still
# prints (site, build name, where the logs are) are left out below.
cat >build/DartConfiguration.tcl <<EOF
SourceDirectory: $PWD
BuildDirectory: $PWD/build
MemoryCheckCommand: $(command -v valgrind)
MemoryCheckCommandOptions: --error-exitcode=97 --child-silent-after-fork=yes --leak-check=full --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect --num-callers=30
MemoryCheckSuppressionFile: $PWD/tests/sanitizer/valgrind.supp
EOF
status=0
(cd build && ctest -T memcheck -R '^rexx\.' -E '^rexx\.demo$' --output-on-failure -j"$(nproc)") >build/memcheck.out 2>&1 || status=$?
grep -v -e '^   Site: ' -e '^   Build name: ' -e '^-- Processing memory checking output:' \
    -e '^MemCheck log files can be found here' -e '/Testing/Temporary/MemoryChecker' \
    -e '^Memory checking results:' -e '^Memory check project ' -e '^Create new tag: ' \
    build/memcheck.out || true
if [ $status -ne 0 ]; then
    for log in build/Testing/Temporary/MemoryChecker.*.log; do
        grep -q 'ERROR SUMMARY: [1-9]\|definitely lost: [1-9]\|indirectly lost: [1-9]' "$log" && cat "$log"
    done
    exit 1
fi
