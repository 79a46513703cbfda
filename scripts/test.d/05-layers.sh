#!/bin/sh
# No folder includes a folder above it (scripts/check_layers.sh): every
# offending include line is printed, and, where build/ holds the objects of
# the tests stage, every symbol a folder takes from a higher one; any
# offence fails the stage. Needs no build.
cd "$(dirname "$0")/../.." || exit 1
if [ -d build/CMakeFiles ]; then
    exec sh scripts/check_layers.sh --objects build
fi
exec sh scripts/check_layers.sh
