# Sourced by session_test.sh for the cases with a peer of another user: a
# server run by nobody. The build tree and the test's scratch directory may
# lie where nobody cannot reach (a home of mode 0700, as /root), so that
# server runs from a copy of zoder-session, with a runtime directory of
# nobody's, in a scratch directory of its own under TMPDIR (or /tmp) that
# all may enter, with copies of the sanitizer suppression files the
# environment names; other_user_cleanup stops the server and removes it.

# other_user_setup ZODER_SESSION: sets other_zs and other_xdg; returns 1,
# with the reason in other_why, when the cases cannot run here.
other_user_setup() {
    other_dir="" other_why=""
    if [ "$(id -u)" -ne 0 ] || ! id nobody >/dev/null 2>&1 || ! command -v setpriv >/dev/null; then
        other_why="needs root, the user nobody and setpriv"
        return 1
    fi
    other_dir=$(mktemp -d "${TMPDIR:-/tmp}/zoder-other.XXXXXX") || {
        other_dir="" other_why="no scratch directory"; return 1; }
    other_zs="$other_dir/zoder-session"
    other_xdg="$other_dir/xn"
    chmod 0755 "$other_dir" && cp "$1" "$other_zs" && chmod 0755 "$other_zs" &&
        mkdir -m 0700 "$other_xdg" && chown nobody "$other_xdg" || {
        other_why="cannot set up $other_dir"; return 1; }
    other_sanitizer_env=""
    for other_var in ASAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS UBSAN_OPTIONS; do
        other_value=$(printenv "$other_var") || continue
        other_file=$(echo "$other_value" | sed -n 's/.*suppressions=\([^:]*\).*/\1/p')
        if [ -n "$other_file" ]; then
            cp "$other_file" "$other_dir/$other_var.supp" && chmod 0644 "$other_dir/$other_var.supp" || {
                other_why="cannot copy $other_file"; return 1; }
            other_value=$(echo "$other_value" | sed "s|suppressions=[^:]*|suppressions=$other_dir/$other_var.supp|")
        fi
        other_sanitizer_env="$other_sanitizer_env $other_var=$other_value"
    done
    # Run at all by nobody (an exec failure is 126 or 127): "status" of a
    # session not running answers 1.
    as_nobody "$other_zs" status -s other >/dev/null 2>&1
    [ $? -lt 126 ] || { other_why="nobody cannot run $other_zs"; return 1; }
}

# The sanitizer options hold no blanks: one word each.
as_nobody() {
    # shellcheck disable=SC2086
    setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups \
        env XDG_RUNTIME_DIR="$other_xdg" $other_sanitizer_env "$@"
}

other_user_cleanup() {
    [ -n "$other_dir" ] || return 0
    [ -x "$other_zs" ] && as_nobody "$other_zs" stop -s other >/dev/null 2>&1
    rm -rf "$other_dir"
    other_dir=""
}
