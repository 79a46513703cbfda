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

# dpkg-dev: dpkg-shlibdeps for the Debian package's dependencies (and
# Debian's regina-config); file: the binaries' dependencies for it too;
# man-db: the manual pages, read by man.
ZODER_BUILD_PACKAGES="regina-rexx libregina3 libregina3-dev cmake make g++ libgtest-dev dpkg-dev file man-db"
# What the test stages add: the fuzzer's compiler and runtime, valgrind,
# lintian for the package.
ZODER_TEST_PACKAGES="$ZODER_BUILD_PACKAGES clang libclang-rt-14-dev valgrind lintian"

# Installs what the build needs and builds the package into build/.
zoder_build() {
    # shellcheck disable=SC2086
    zoder_ensure_packages $ZODER_BUILD_PACKAGES
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
    cmake --build build -j"$(nproc)" || exit 1
}
