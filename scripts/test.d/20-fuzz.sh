#!/bin/sh
# Fuzzes the seven functions through a real Regina instance (fuzz/) with
# libFuzzer, ASan and UBSan, for a bounded time (ZODER_FUZZ_SECONDS, default
# 60) from the seed corpus in fuzz/corpus. New inputs go to a scratch
# directory, findings to build-fuzz/ (crash-*, leak-*, timeout-*); any
# finding ends the run non-zero.
set -e
cd "$(dirname "$0")/../.."
. scripts/deps.sh
zoder_ensure_packages $ZODER_BUILD_PACKAGES clang libclang-rt-14-dev
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZODER_FUZZ=ON -DZODER_TESTS=OFF -DZODER_SANITIZE=address,undefined >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target zoder_fuzz session_fuzz
# Scratch corpora in the build tree, so that an interrupted run leaves
# nothing elsewhere.
work=$(mktemp -d "$PWD/build-fuzz/corpus.XXXXXX")
trap 'rm -rf "$work"' EXIT
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    build-fuzz/fuzz/zoder_fuzz -max_total_time="${ZODER_FUZZ_SECONDS:-60}" -timeout=10 \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=build-fuzz/ \
        "$work" fuzz/corpus 2>build-fuzz/fuzz.log || {
    tail -n 60 build-fuzz/fuzz.log
    echo "fuzz: finding above; input in build-fuzz/ (replay: ZODER_FUZZ_TRACE=1 build-fuzz/fuzz/zoder_fuzz FILE)" >&2
    exit 1
}
grep -E '^stat::(number_of_executed_units|new_units_added)|Done [0-9]+ runs' build-fuzz/fuzz.log || true
echo "fuzz: corpus now $(ls "$work" | wc -l) new inputs beside $(ls fuzz/corpus | wc -l) seeds"
# The session server's request decoder, the same way.
swork=$(mktemp -d "$PWD/build-fuzz/session-corpus.XXXXXX")
trap 'rm -rf "$work" "$swork"' EXIT
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    build-fuzz/fuzz/session_fuzz -max_total_time="${ZODER_FUZZ_SECONDS:-60}" -timeout=10 \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=build-fuzz/session- \
        "$swork" fuzz/corpus-session 2>build-fuzz/session-fuzz.log || {
    tail -n 60 build-fuzz/session-fuzz.log
    echo "session fuzz: finding above; input in build-fuzz/session-*" >&2
    exit 1
}
grep -E '^stat::(number_of_executed_units|new_units_added)' build-fuzz/session-fuzz.log || true
