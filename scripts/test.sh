#!/bin/sh
# Builds the package and runs every test: scripts/test.sh
set -e
cd "$(dirname "$0")/.."
. scripts/deps.sh
# Everything every stage needs, up front: one apt-get line for a user.
zoder_ensure_packages $ZODER_TEST_PACKAGES
zoder_build
ctest --test-dir build --output-on-failure -j"$(nproc)"
for extra in scripts/test.d/*.sh; do
    [ -e "$extra" ] || continue
    echo "=== $extra"
    sh "$extra"
done
