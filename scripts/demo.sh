#!/bin/sh
# Builds the package and runs the demo: scripts/demo.sh
# Package installation and the build go to build/demo.log; the demo
# programs' own output is shown.
cd "$(dirname "$0")/.." || exit 1
. scripts/deps.sh
zoder_log_start demo
# shellcheck disable=SC2086
zoder_stage packages zoder_ensure_packages $ZODER_INSTALL_PACKAGES || { zoder_log_end; exit 1; }
zoder_stage build zoder_build || { zoder_log_end; exit 1; }
export REGINA_ADDON_DIR="$PWD/build"
demo() {  # demo COMMAND...: one of the demo programs, shown with its output
    echo "--- $*"
    if "$@"; then
        zoder_passed=$((zoder_passed + 1))
    else
        echo "FAILED: $* (exit status $?)"
        zoder_failed="$zoder_failed ${1##*/}"
    fi
}
demo regina examples/demo.rexx
demo build/zoder-run -t 4 examples/threads.rexx
demo build/zoder-run -r 3 examples/count.rexx
zoder_log_end
