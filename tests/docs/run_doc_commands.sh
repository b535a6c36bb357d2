#!/bin/sh
# Runs the shell blocks of one Markdown file that are marked as runnable (a
# fence opened with "```sh runnable"), in order, each with `sh -eu`, in a
# scratch folder that looks like the source tree: every top-level entry of
# the sources linked in, and `build` linked to the build tree. So a command
# written as the docs write it (`./build/tools/render/orbisphonic-render
# ...`, `LV2_PATH=$PWD/build/lv2 ...`) runs as written, and what it writes
# lands in the scratch folder. Fails at the first block that fails, naming
# the file and line where the block starts.
#
# Usage: run_doc_commands.sh <build dir> <source dir> <scratch dir> <file.md>
set -eu
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
work=$3
doc=$4
rm -rf "$work"
mkdir -p "$work/.blocks"
work=$(cd "$work" && pwd)
for entry in "$src"/* "$src"/.[!.]*; do
    [ -e "$entry" ] || continue
    name=$(basename "$entry")
    case $name in build | build* | .git) continue ;; esac
    ln -s "$entry" "$work/$name"
done
ln -s "$build" "$work/build"

# One file per block, named by the line its fence opens on.
awk -v dir="$work/.blocks" '
    /^```sh runnable[ \t]*$/ { if (!inside) { inside = 1; name = sprintf("%s/%06d.sh", dir, NR); printf "" > name; next } }
    /^```[ \t]*$/ { if (inside) { inside = 0; close(name); next } }
    inside { print > name }
' "$doc"

count=0
for block in "$work"/.blocks/*.sh; do
    [ -e "$block" ] || continue
    count=$((count + 1))
    line=$(basename "$block" .sh | sed 's/^0*//')
    if ! (cd "$work" && env -u orbisphonic.swip.dump sh -eu "$block") >"$work/.blocks/log" 2>&1; then
        echo "$doc:$line: this runnable block failed:"
        sed 's/^/    /' "$block"
        echo "its output:"
        tail -n 40 "$work/.blocks/log" | sed 's/^/    /'
        exit 1
    fi
done
[ "$count" -gt 0 ] || { echo "$doc: no runnable blocks"; exit 1; }
echo "$doc: $count runnable blocks ran"
