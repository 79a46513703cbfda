# Sourced by the set-up scripts. zoder_ensure_packages makes sure the named
# Debian packages are installed. As root it installs what is missing; as
# anyone else it prints the exact apt-get line to run as root and stops
# (a minimal Debian has no sudo).
zoder_ensure_packages() {
    missing=""
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing="$missing $pkg"
        fi
    done
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages. Install them as root with:" >&2
        echo "  apt-get install -y$missing" >&2
        exit 1
    fi
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq || exit 1
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing || exit 1
}

# What building and installing the package needs: Regina's headers and
# library, cmake, a compiler.
ZODER_INSTALL_PACKAGES="regina-rexx libregina3 libregina3-dev cmake make g++"
# What the test suite adds: GoogleTest; dpkg-dev: dpkg-shlibdeps for the
# Debian package's dependencies (and Debian's regina-config); file: the
# binaries' dependencies for it too; man-db: the manual pages, read by man.
ZODER_BUILD_PACKAGES="$ZODER_INSTALL_PACKAGES libgtest-dev dpkg-dev file man-db"
# What the test stages add: the fuzzer's compiler and runtime, valgrind,
# lintian for the package.
ZODER_TEST_PACKAGES="$ZODER_BUILD_PACKAGES clang libclang-rt-14-dev valgrind lintian"

# zoder_build [CMAKE-OPTION...]: configures build/ with the options and
# builds everything.
zoder_build() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" || exit 1
    cmake --build build -j"$(nproc)" || exit 1
}

# A run of stages: each stage's output goes to one log, named at the start;
# the terminal gets one line per stage, and for a stage that fails, what
# failed. zoder_log_start NAME: the log is build/NAME.log.
zoder_log_start() {
    mkdir -p build || exit 1
    ZODER_LOG="$PWD/build/$1.log"
    : >"$ZODER_LOG" || exit 1
    zoder_failed=""
    zoder_passed=0
    zoder_started=$(date +%s)
    echo "Log: $ZODER_LOG"
}

# zoder_stage LABEL COMMAND...: runs the command (in a subshell, so that an
# exit ends the stage only) with its output in the log; returns its status.
zoder_stage() {
    label="$1"
    shift
    out="$ZODER_LOG.stage"
    printf '%-14s ' "$label"
    echo "=== $label: $*" >>"$ZODER_LOG"
    start=$(date +%s)
    ("$@") >"$out" 2>&1 </dev/null
    rc=$?
    cat "$out" >>"$ZODER_LOG"
    took="$(($(date +%s) - start)) s"
    if [ $rc -eq 0 ]; then
        zoder_passed=$((zoder_passed + 1))
        count=$(sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$out" | tail -n 1)
        echo "ok (${count:+$count tests, }$took)"
    else
        zoder_failed="$zoder_failed $label"
        echo "FAILED (exit status $rc, $took):"
        zoder_failing_part "$out" | sed 's/^/    /'
    fi
    rm -f "$out"
    return $rc
}

# The output of a failed stage without what says only that things went
# well or were left out: build progress, tests that passed, were skipped or
# are disabled in this build, cmake's own steps.
zoder_failing_part() {
    grep -v -E -e '^\[ *[0-9]+%\] ' \
        -e '^ *Start +[0-9]+: ' \
        -e '^ *[0-9]+/[0-9]+ (Test|MemCheck) +#[0-9]+: .*( Passed|\*\*\*Skipped|\*\*\*Not Run \(Disabled\)) ' \
        -e '^The following tests did not run:' \
        -e '^	 *[0-9]+ - .* \((Skipped|Disabled)\)$' \
        -e '^-- (Configuring done|Generating done|Build files have been written)' \
        -e '^Consolidate compiler generated dependencies' "$1"
}

# zoder_log_end: the summary line; returns 1 when a stage failed.
zoder_log_end() {
    took=$(($(date +%s) - zoder_started))
    took="$((took / 60)) min $((took % 60)) s"
    if [ -z "$zoder_failed" ]; then
        echo "All $zoder_passed stages passed in $took (log: $ZODER_LOG)"
        return 0
    fi
    echo "FAILED:$zoder_failed; $zoder_passed passed, in $took (log: $ZODER_LOG)"
    return 1
}
