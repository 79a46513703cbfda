#!/bin/sh
# Sessions without XDG_RUNTIME_DIR: the sockets' directory under HOME, made
# by the user alone; a HOME missing, not absolute, not the user's alone,
# read-only or too long; the old place in /tmp taken by another user.
# As root, the test runs with a /tmp of its own (a mount namespace), so
# that what another user makes there, and anything made there, stays in it.
# Usage: fallback_test.sh ZODER_SESSION HERE WORK
if [ -z "$ZODER_FALLBACK_NS" ]; then
    ZODER_FALLBACK_NS=shared
    export ZODER_FALLBACK_NS
    # A /tmp of its own would hide a tree or a work place that lies in /tmp.
    case "$1 $2 $3" in
        /tmp/* | *" /tmp/"*) inside=yes ;;
        *) inside=no ;;
    esac
    if [ $inside = no ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 && unshare -m true 2>/dev/null; then
        exec unshare -m sh -c 'mount -t tmpfs -o mode=1777 zoder-tmp /tmp && ZODER_FALLBACK_NS=private; exec sh "$0" "$@"' "$0" "$@"
    fi
fi
zs="$1" here="$2" work="$3"
failures=0
tmp="$work/f.$$"
rm -rf "$tmp"
mkdir -p "$tmp"
unset XDG_RUNTIME_DIR ZODER_SESSION
. "$here/other_user.sh"
cleanup() {
    [ -n "$ro" ] && umount "$ro" 2>/dev/null
    other_user_cleanup
    rm -rf "$tmp"
}
trap cleanup EXIT
trap "exit 1" TERM INT HUP
cd "$tmp" || exit 1
. "$here/checks.sh"
cp "$here/ask.rexx" .
preload_regina "$tmp/bin"
old="/tmp/zoder-$(id -u)"

# reached HOME LABEL: a session run with that HOME is reached by its client.
reached() {
    out=$(HOME="$1" "$zs" run -s fb regina ./ask.rexx all 2>&1)
    [ "$out" = "ERROR:/1/" ] || fail "$2: the session was not reached: $out"
}

# refused LABEL MESSAGE ENV...: neither the tool nor a client uses the
# directory the environment gives (a run that starts stops its server).
refused() {
    label="$1" message="$2"
    shift 2
    expect "$label: run refused" 1 "$message" -- env "$@" "$zs" run -s fb true
    out=$(env "$@" ZODER_SESSION=fb regina ./ask.rexx all 2>/dev/null)
    [ "$out" = "ERROR://" ] || fail "$label: a client answered $out"
}

# HOME: the directory is made there, mode 0700, and nothing in /tmp.
mkdir -m 0700 "$tmp/home"
reached "$tmp/home" "a home of the user's"
[ "$(stat -c %a "$tmp/home/.zoder" 2>/dev/null)" = 700 ] || fail "no directory of mode 0700 in HOME"
[ "$ZODER_FALLBACK_NS" = private ] && [ -e "$old" ] && fail "$old made"
HOME="$tmp/home" "$zs" start -s fb >/dev/null || fail "start in HOME"
expect "status in HOME" 0 "running" -- env HOME="$tmp/home" "$zs" status -s fb
[ -S "$tmp/home/.zoder/fb.sock" ] || fail "no socket in HOME/.zoder"
expect "stop in HOME" 0 "" -- env HOME="$tmp/home" "$zs" stop -s fb

# No HOME to use.
nohome="socket directory \$HOME/.zoder cannot be found: neither XDG_RUNTIME_DIR nor HOME holds an absolute path"
refused "HOME unset" "$nohome" -u HOME
refused "HOME empty" "$nohome" HOME=
refused "HOME relative" "$nohome" HOME=home

# A HOME that others may write to, or that is no directory; a symbolic
# link as the directory.
unsafe="lies in a HOME that is not this user's alone"
for mode in 0777 0775 0757 1777; do
    mkdir -m "$mode" "$tmp/h$mode" && chmod "$mode" "$tmp/h$mode"
    refused "HOME of mode $mode" "$unsafe" HOME="$tmp/h$mode"
    [ -e "$tmp/h$mode/.zoder" ] && fail "a directory made in a HOME of mode $mode"
done
: >"$tmp/hfile"
refused "HOME a file" "$unsafe" HOME="$tmp/hfile"
mkdir -m 0700 "$tmp/hlink" "$tmp/hlink/real" && ln -s real "$tmp/hlink/.zoder"
refused "the directory a symbolic link" "not a directory of this user's alone" HOME="$tmp/hlink"
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
    mkdir -m 0755 "$tmp/hother" && chown nobody "$tmp/hother"
    refused "HOME of another user" "$unsafe" HOME="$tmp/hother"
fi

# The longest HOME that leaves room for socket names (its .zoder 69
# characters), and one longer; a HOME longer than any path.
pad=$((62 - ${#tmp} - 1))
if [ $pad -ge 1 ]; then
    h69="$tmp/$(printf 'h%.0s' $(seq $pad))"
    h70="${h69}x"
    mkdir -m 0700 "$h69" "$h70"
    [ $((${#h69} + 7)) -eq 69 ] || fail "test: the path is not 69 characters"
    reached "$h69" "a HOME/.zoder of 69 characters"
    refused "a HOME/.zoder of 70 characters" \
        "socket directory $h70/.zoder makes socket paths too long (its path may be at most 69 characters)" HOME="$h70"
else
    echo "skipped: the longest HOME (the scratch directory's path is too long)"
fi
refused "a HOME of 5000 characters" "socket directory \$HOME/.zoder makes socket paths too long" \
    HOME="/$(printf 'h%.0s' $(seq 4999))"

if [ "$ZODER_FALLBACK_NS" = private ]; then
    # A read-only HOME: the reason is said.
    mkdir -m 0700 "$tmp/hro"
    if mount --bind "$tmp/hro" "$tmp/hro" && mount -o remount,bind,ro "$tmp/hro"; then
        ro="$tmp/hro"
        refused "a read-only HOME" "cannot be made (Read-only file system)" HOME="$tmp/hro"
        umount "$ro" && ro=""
    else
        fail "cannot make a read-only HOME"
    fi

    # Another user takes the old place first, with whatever it likes: the
    # sessions of this user do not care.
    if other_user_setup "$zs"; then
        for kind in "mkdir -m 0700" "mkdir -m 0777" "touch" "mkfifo" "ln -s $tmp/home" "ln -s /nowhere"; do
            rm -rf "$old"
            # shellcheck disable=SC2086
            as_nobody $kind "$old" || fail "nobody cannot make $old with $kind"
            reached "$tmp/home" "$old made by another user with $kind"
            rm -rf "$old"
        done
        other_user_cleanup
    else
        echo "skipped: another user's /tmp/zoder-UID ($other_why)"
    fi
else
    echo "skipped: a read-only HOME and another user's /tmp/zoder-UID (need root, and a /tmp of the test's own, which a tree in /tmp rules out)"
fi

[ $failures -eq 0 ] && echo "session fallback: all passed"
exit $failures
