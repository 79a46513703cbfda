#!/bin/sh
# Builds the package and runs the demo: scripts/demo.sh
set -e
cd "$(dirname "$0")/.."
. scripts/deps.sh
zoder_build
export REGINA_ADDON_DIR="$PWD/build"
echo "--- regina examples/demo.rexx"
regina examples/demo.rexx
echo "--- zoder-run -t 4 examples/threads.rexx"
build/zoder-run -t 4 examples/threads.rexx
echo "--- zoder-run -r 3 examples/count.rexx"
build/zoder-run -r 3 examples/count.rexx
