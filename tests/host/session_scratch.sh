# Sourced by the host tests that run a session of their own: fail counts
# a failure; session_scratch NAME makes the scratch directory $tmp under
# $work, the session's socket directory too, names the session $session,
# and stops it and removes the directory at exit. Needs $zs and $work.
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
session_scratch() {
    tmp="$work/$1.$$"
    rm -rf "$tmp"
    mkdir -p "$tmp"
    export XDG_RUNTIME_DIR="$tmp"
    unset ZODER_SESSION
    session=$1$$
    trap session_scratch_end EXIT
    trap "exit 1" TERM INT HUP
}
session_scratch_end() {
    "$zs" stop -s "$session" >/dev/null 2>&1
    rm -rf "$tmp"
}
