#!/bin/sh
# No folder includes a folder above it: scripts/check_layers.sh [ROOT]
# Each quoted #include of a C++ file under ROOT (default: this tree) is
# judged by the ranks below. A folder may include its own files and those
# of lower ranks; folders of one rank may not include each other. Folders
# of rank "beside" may include any source folder, but never another beside
# folder's files (tests/ includes its own helpers, as any folder may).
# With --objects BUILD_DIR, the objects built there are judged the same way
# by their symbols: an undefined symbol of one folder's object that an
# object of a higher folder defines.
# Prints each offending include line as FILE:LINE: TEXT and why, and exits
# 1; with ZODER_LAYERS_ADVISORY=1 (while a move is under way) it exits 0
# all the same.

# The ranks, from the bottom; a folder is named by its longest entry here.
RANKS='
platform 1
call 2
session 3
session/wire 4
session/transport 5
session/client 6
vars 7
profile 7
session/keep 7
session/server 8
package 9
tools beside
tests beside
fuzz beside
bench beside
examples beside
'

objects=""
if [ "$1" = "--objects" ]; then
    objects=$(cd "$2" && pwd) || exit 2
    shift 2
fi
root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2
advisory=${ZODER_LAYERS_ADVISORY:-0}

# The start of each awk program below: rank[FOLDER] from the table, and
# folder(PATH), the longest prefix of PATH that the table names.
FOLDERS='
    BEGIN {
        n = split(ranks, lines, "\n")
        for (i = 1; i <= n; i++) if (split(lines[i], f, " ") == 2) rank[f[1]] = f[2]
    }
    function folder(path,    p) {
        p = path
        while (p ~ /\//) {
            sub(/\/[^\/]*$/, "", p)
            if (p in rank) return p
        }
        return ""
    }
'

# Every quoted include of every source file, as FILE<TAB>LINE<TAB>TARGET<TAB>TEXT.
includes() {
    find . -name .git -prune -o -path './build*' -type d -prune -o -type f \
            \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) -print |
        sed 's|^\./||' | sort | while IFS= read -r file; do
            awk -v file="$file" '
                /^[ \t]*#[ \t]*include[ \t]*"/ {
                    target = $0
                    sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
                    printf "%s\t%d\t%s\t%s\n", file, FNR, target, $0
                }' "$file"
        done
}

offences=$(includes | awk -v ranks="$RANKS" -F '\t' "$FOLDERS"'
    # A path without its . and .. parts.
    function clean(path,    parts, n, i, out, k, stack) {
        n = split(path, parts, "/")
        k = 0
        for (i = 1; i <= n; i++) {
            if (parts[i] == "." || parts[i] == "") continue
            if (parts[i] == ".." && k > 0) { k--; continue }
            stack[++k] = parts[i]
        }
        out = ""
        for (i = 1; i <= k; i++) out = out (i > 1 ? "/" : "") stack[i]
        return out
    }
    {
        file = $1; line = $2; target = $3; text = $4
        from = folder(file)
        if (from == "") {
            if (file ~ /\// && !(file in told)) printf "%s: its folder is not in the rank table\n", file
            told[file] = 1
            next
        }
        dir = file; sub(/\/[^\/]*$/, "", dir)
        # A path from the root (the include path is the root), or, without
        # a folder or starting with a dot, one beside the including file.
        path = clean(target)
        if (target !~ /\// || target ~ /^\./) path = clean(dir "/" target)
        to = folder(path)
        if (to == "" || to == from) next
        why = ""
        if (rank[from] == "beside") {
            if (rank[to] == "beside") why = "beside folders include none of each other"
        } else if (rank[to] == "beside") {
            why = "a source folder includes no beside folder"
        } else if (rank[to] + 0 > rank[from] + 0) {
            why = "rank " rank[to] " above rank " rank[from]
        } else if (rank[to] == rank[from]) {
            why = "folders of one rank (" rank[to] ") include none of each other"
        }
        if (why != "")
            printf "%s:%s: %s\n    %s includes %s: %s\n", file, line, text, from, to, why
    }')

# Objects: each folder's undefined symbols that a higher folder defines.
if [ -n "$objects" ]; then
    linked=$(find "$objects" -name '*.o' -path '*/CMakeFiles/*' | while IFS= read -r obj; do
        # build/SUB/CMakeFiles/TARGET.dir/FOLDER/x.cpp.o was made from
        # SUB/FOLDER/x.cpp, SUB being where its CMakeLists.txt is.
        rel=${obj#"$objects"/}
        sub=${rel%%CMakeFiles/*}
        src=$sub${obj#*/CMakeFiles/*.dir/}
        nm -P "$obj" 2>/dev/null | awk -v src="$src" '
            $2 ~ /^[TDBRVW]$/ { print "def\t" src "\t" $1 }
            $2 == "U" { print "use\t" src "\t" $1 }'
    done | awk -v ranks="$RANKS" -F '\t' "$FOLDERS"'
        $1 == "def" { d = folder($2); if (d != "" && rank[d] != "beside") at[$3] = d; next }
        $1 == "use" { uses[++k] = $2 "\t" $3 }
        END {
            for (i = 1; i <= k; i++) {
                split(uses[i], u, "\t")
                from = folder(u[1]); to = at[u[2]]
                if (from == "" || to == "" || from == to || rank[from] == "beside") continue
                if (rank[to] + 0 > rank[from] + 0)
                    printf "%s: uses %s, defined in %s: rank %s above rank %s\n",
                        u[1], u[2], to, rank[to], rank[from]
                else if (rank[to] == rank[from])
                    printf "%s: uses %s, defined in %s: folders of one rank (%s) use none of each other\n",
                        u[1], u[2], to, rank[to]
            }
        }' | sort -u)
    [ -n "$linked" ] && offences="$offences${offences:+
}$linked"
fi

if [ -z "$offences" ]; then
    echo "layers: no folder includes a folder above it"
    exit 0
fi
echo "$offences"
count=$(echo "$offences" | grep -c '^[^ ]')
if [ "$advisory" = 1 ]; then
    echo "layers: $count offences (advisory: ZODER_LAYERS_ADVISORY=1)"
    exit 0
fi
echo "layers: $count offences"
exit 1
