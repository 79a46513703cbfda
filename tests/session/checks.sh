# Sourced by the session tests: a failure counted, and a command's exit
# status and output checked. Uses $tmp (the test's scratch directory) and
# $failures.
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# expect LABEL WANT-STATUS PATTERN -- command: status and a line of its output
expect() {
    label="$1" want="$2" pattern="$3"
    shift 4
    "$@" >"$tmp/out" 2>&1
    got=$?
    if [ "$got" -ne "$want" ]; then
        fail "$label: exit status $got, expected $want"; sed 's/^/    /' "$tmp/out"
    elif [ -n "$pattern" ] && ! grep -q -- "$pattern" "$tmp/out"; then
        fail "$label: no line matching '$pattern' in:"; sed 's/^/    /' "$tmp/out"
    fi
}

# preload_regina DIR: in sanitizer builds (ZODER_TEST_PRELOAD names the
# runtime), a regina in DIR, first on the PATH, that has it preloaded, also
# when a shell or zoder-session starts it.
# waitfor FILE PATTERN: until a line of the file matches (the other side's
# step: a state, not a duration); fails after 60 s of looking.
waitfor() {
    n=0
    until grep -q -- "$2" "$1" 2>/dev/null; do
        n=$((n + 1))
        [ $n -gt 1200 ] && { fail "no '$2' in $1"; return 1; }
        sleep 0.05
    done
}

preload_regina() {
    [ -n "$ZODER_TEST_PRELOAD" ] || return 0
    mkdir -p "$1"
    printf '#!/bin/sh\nLD_PRELOAD="%s" exec "%s" "$@"\n' "$ZODER_TEST_PRELOAD" "$(command -v regina)" >"$1/regina"
    chmod 0755 "$1/regina"
    PATH="$1:$PATH"
    export PATH
}

# scratch NAME: the test's scratch directory $tmp ($work/NAME.PID, made
# anew) as the working directory, with a socket directory of its own
# ($tmp/x, in XDG_RUNTIME_DIR) and no ZODER_SESSION; the test's cleanup
# runs at exit, also when it is killed.
scratch() {
    tmp="$work/$1.$$"
    rm -rf "$tmp"
    mkdir -p "$tmp/x"
    export XDG_RUNTIME_DIR="$tmp/x"
    unset ZODER_SESSION
    trap cleanup EXIT
    trap "exit 1" TERM INT HUP
    cd "$tmp" || exit 1
}
