#!/bin/sh
# The tests that need gigabytes of memory (label long), one at a time, in
# build-long/: the normal build does not register them.
set -e
cd "$(dirname "$0")/../.."
. scripts/deps.sh
zoder_ensure_packages $ZODER_BUILD_PACKAGES
cmake -S . -B build-long -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZODER_TESTS=ON -DZODER_LONG_TESTS=ON >/dev/null
cmake --build build-long -j"$(nproc)"
ctest --test-dir build-long -L long --no-tests=error --output-on-failure -j1
