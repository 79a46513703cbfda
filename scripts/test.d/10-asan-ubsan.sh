#!/bin/sh
# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# (GCC) in build-asan/. The REXX tests run `regina` with the runtime preloaded,
# or the instrumented zoder-run (tests/sanitizer/tests.cmake). Any report
# fails its test, and so this stage.
set -e
cd "$(dirname "$0")/../.."
. scripts/deps.sh
zoder_ensure_packages $ZODER_BUILD_PACKAGES
CXX=g++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZODER_SANITIZE=address,undefined -DZODER_TESTS=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
