#!/bin/sh
# scripts/check_layers.sh on fixture trees: a clean tree passes; each kind
# of offence fails, naming the offending include line exactly; advisory
# (ZODER_LAYERS_ADVISORY=1) reports the same lines and exits 0; the real
# tree is read whole and keeps its layers.
# Usage: check_layers_test.sh CHECK_LAYERS SOURCE_TREE WORK
check="$1" source="$2" work="$3"
ulimit -S -f 10000 || exit 1
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
tmp="$work/layers.$$"
rm -rf "$tmp"
trap 'rm -rf "$tmp"' EXIT
trap "exit 1" TERM INT HUP

# put TREE FILE INCLUDE...: FILE in TREE, including each INCLUDE
put() {
    t=$1 f=$2
    shift 2
    mkdir -p "$(dirname "$t/$f")"
    { echo "// fixture"; for i in "$@"; do echo "#include \"$i\""; done; } >>"$t/$f"
}
# A tree of every folder, each including what it may.
clean() {
    rm -rf "$1"
    put "$1" platform/os.h "platform/types.h"
    put "$1" platform/types.h
    put "$1" call/entry.h "platform/os.h"
    put "$1" session/wire/frame.h "call/entry.h" "platform/os.h"
    put "$1" session/transport/path.h "session/wire/frame.h"
    put "$1" session/client/client.cpp "session/transport/path.h" "session/wire/frame.h" "client.h"
    put "$1" session/client/client.h
    put "$1" vars/server.cpp "session/client/client.h" "call/entry.h" "vars/server.h"
    put "$1" vars/server.h
    put "$1" profile/table.cpp "call/entry.h" "platform/os.h"
    put "$1" session/server/server.cpp "vars/server.h" "profile/table.h" "../client/client.h"
    put "$1" profile/table.h
    put "$1" package/main.cpp "session/server/server.h" "vars/server.h" "profile/table.h"
    put "$1" session/server/server.h
    put "$1" tests/unit/a_test.cpp "package/main.h" "tests/unit/support.h" "support.h" "tests/session/calls.h"
    put "$1" tests/unit/support.h
    put "$1" tests/session/calls.h "vars/server.h"
    put "$1" package/main.h
    put "$1" tools/tool.cpp "session/client/client.h" "package/main.h"
    put "$1" fuzz/fuzz.cpp "package/main.h" "platform/os.h"
    put "$1" bench/bench.cpp "vars/server.h"
    put "$1" examples/host.cpp "package/main.h"
    # Build trees are not read.
    put "$1" build/tests/generated.cpp "tests/unit/support.h"
}

clean "$tmp/clean"
out=$(ZODER_LAYERS_ADVISORY=0 sh "$check" "$tmp/clean" 2>&1)
st=$?
[ $st -eq 0 ] || fail "a clean tree: exit status $st"
[ "$out" = "layers: no folder includes a folder above it" ] || fail "a clean tree said: $out"

# Each offence, added to a clean tree: the file, what it includes, and the
# line the check must print for it (the file's last line), then why.
while IFS='|' read -r label file include why; do
    clean "$tmp/t"
    put "$tmp/t" "$file" "$include"
    want="$file:$(wc -l <"$tmp/t/$file"): #include \"$include\""
    case $why in its\ folder*) want="$file: $why" ;; esac
    out=$(ZODER_LAYERS_ADVISORY=0 sh "$check" "$tmp/t" 2>&1)
    st=$?
    [ $st -eq 1 ] || fail "$label: exit status $st, expected 1"
    echo "$out" | grep -qxF "$want" || { fail "$label: no line '$want' in:"; echo "$out" | sed 's/^/    /'; }
    echo "$out" | grep -qF "$why" || fail "$label: not told '$why': $out"
    [ "$(echo "$out" | tail -1)" = "layers: 1 offences" ] || fail "$label: the count: $(echo "$out" | tail -1)"
    # Advisory reports the same and passes.
    out=$(ZODER_LAYERS_ADVISORY=1 sh "$check" "$tmp/t" 2>&1)
    st=$?
    [ $st -eq 0 ] || fail "$label, advisory: exit status $st"
    echo "$out" | grep -qxF "$want" || fail "$label, advisory: no line '$want'"
    echo "$out" | grep -q "advisory" || fail "$label, advisory: not said to be advisory"
done <<'TABLE'
vars includes package|vars/pool.cpp|package/frame.h|rank 9 above rank 7
platform includes call|platform/os.cpp|call/entry.h|rank 2 above rank 1
wire includes vars|session/wire/protocol.h|vars/pool_request.h|rank 7 above rank 4
transport includes client|session/transport/region.cpp|session/client/client.h|rank 6 above rank 5
client includes the session server|session/client/client.h|session/server/server.h|rank 8 above rank 6
a relative include upwards|session/client/more.cpp|../server/server.h|rank 8 above rank 6
vars includes profile|vars/pool.cpp|profile/table.h|folders of one rank (7)
profile includes vars|profile/table.cpp|vars/server.h|folders of one rank (7)
a source folder includes tests|platform/os.cpp|tests/unit/support.h|a source folder includes no beside folder
tools include tests|tools/tool.cpp|tests/unit/support.h|beside folders include none of each other
fuzz includes bench|fuzz/fuzz.cpp|bench/bench.h|beside folders include none of each other
tests include tools|tests/unit/b_test.cpp|tools/tool.h|beside folders include none of each other
a file named as a build tree|platform/build_info.h|vars/server.h|rank 7 above rank 1
a folder of no rank|extras/store.cpp|platform/os.h|its folder is not in the rank table
TABLE

# Objects: a symbol that vars takes from package fails, one that package
# takes from vars does not.
obj="$tmp/o/CMakeFiles/core.dir"
mkdir -p "$obj/vars" "$obj/package"
printf 'int PackageThing();\nint VarsThing() { return PackageThing(); }\n' >"$tmp/o/v.cpp"
printf 'int VarsThing();\nint PackageThing() { return 1; }\nint PackageMain() { return VarsThing(); }\n' >"$tmp/o/p.cpp"
if c++ -c -o "$obj/vars/v.cpp.o" "$tmp/o/v.cpp" && c++ -c -o "$obj/package/p.cpp.o" "$tmp/o/p.cpp"; then
    clean "$tmp/clean"
    out=$(ZODER_LAYERS_ADVISORY=0 sh "$check" --objects "$tmp/o" "$tmp/clean" 2>&1)
    st=$?
    [ $st -eq 1 ] || fail "objects: exit status $st, expected 1"
    [ "$out" = "vars/v.cpp.o: uses _Z12PackageThingv, defined in package: rank 9 above rank 7
layers: 1 offences" ] || { fail "objects said:"; echo "$out" | sed 's/^/    /'; }
    rm "$obj/vars/v.cpp.o"
    out=$(ZODER_LAYERS_ADVISORY=0 sh "$check" --objects "$tmp/o" "$tmp/clean" 2>&1) ||
        fail "objects, package taking from vars: $out"
else
    fail "the objects did not compile"
fi

# The real tree is read whole, and keeps its layers.
out=$(unset ZODER_LAYERS_ADVISORY; sh "$check" "$source" 2>&1)
st=$?
[ $st -eq 0 ] || { fail "the source tree: exit status $st"; echo "$out" | sed 's/^/    /'; }
echo "$out" | tail -1 | grep -q "^layers: " || fail "the source tree: no verdict: $(echo "$out" | tail -1)"
echo "$out" | grep '^[^ ].*:[0-9]*: #include' | while IFS=: read -r file line text; do
    [ "$(sed -n "${line}p" "$source/$file")" = "${text# }" ] || echo "FAIL the source tree: $file:$line is not '$text'"
done | grep FAIL && failures=$((failures + 1))

[ $failures -eq 0 ] && echo "check_layers: all passed"
exit $failures
