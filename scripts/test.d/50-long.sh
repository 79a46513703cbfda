#!/bin/sh
# Tests that need gigabytes of memory and disk (ctest label "long"),
# skipped by the plain ctest run: the longest slices of a dump.
set -e
cd "$(dirname "$0")/../.."
ZODER_LONG_TESTS=1 ctest --test-dir build -L long --output-on-failure
