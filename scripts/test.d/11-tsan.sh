#!/bin/sh
# The whole test suite built with ThreadSanitizer (GCC) in build-tsan/, the
# REXX tests as for the other sanitizers. The TSan runtime cannot map its
# shadow when the kernel randomises mmap with more bits than it expects: then
# the tests run without address randomisation (setarch -R), or, where that is
# refused, with vm.mmap_rnd_bits lowered to 28 (root only).
set -e
cd "$(dirname "$0")/../.."
. scripts/deps.sh
zoder_ensure_packages $ZODER_BUILD_PACKAGES
CXX=g++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZODER_SANITIZE=thread -DZODER_TESTS=ON >/dev/null
cmake --build build-tsan -j"$(nproc)"

tsan_runs() { "$@" build-tsan/tests/unit_tests --gtest_list_tests >/dev/null 2>&1; }
wrap=""
if ! tsan_runs; then
    if tsan_runs setarch "$(uname -m)" -R; then
        wrap="setarch $(uname -m) -R"
        echo "ThreadSanitizer: running without address randomisation (setarch -R)"
    elif [ "$(id -u)" -eq 0 ] && sysctl -w vm.mmap_rnd_bits=28 >/dev/null 2>&1 && tsan_runs; then
        echo "ThreadSanitizer: vm.mmap_rnd_bits lowered to 28"
    else
        echo "ThreadSanitizer cannot start on this kernel (see above)" >&2
        build-tsan/tests/unit_tests --gtest_list_tests >/dev/null
        exit 1
    fi
fi
$wrap ctest --test-dir build-tsan --output-on-failure -j"$(nproc)"
