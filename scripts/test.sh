#!/bin/sh
# Builds the package and runs every test: scripts/test.sh
# One line per stage; everything the stages print (package installation,
# builds, test output) goes to build/test.log, and the failing part of a
# stage that fails is shown.
cd "$(dirname "$0")/.." || exit 1
. scripts/deps.sh
zoder_log_start test
# Everything every stage needs, up front: one apt-get line for a user.
# shellcheck disable=SC2086
zoder_stage packages zoder_ensure_packages $ZODER_TEST_PACKAGES || { zoder_log_end; exit 1; }
zoder_stage build zoder_build -DZODER_TESTS=ON || { zoder_log_end; exit 1; }
zoder_stage tests ctest --test-dir build --output-on-failure -j"$(nproc)"
for extra in scripts/test.d/*.sh; do
    [ -e "$extra" ] || continue
    name=${extra##*/}
    zoder_stage "${name%.sh}" sh "$extra"
done
zoder_log_end
