#!/bin/bash
# A program of its own converts through the conversion library alone and
# writes what the command writes.
#   library_check.sh CONVERT_ONE FILTERHOST MODULES SOURCE_DIR
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for out in indexed.gif indexed.png truecolour.ppm; do
    in=$4/examples/${out%.*}.pcx
    "$1" "$3" "$in" "$work/lib-$out"
    "$2" convert "$in" "$work/cmd-$out" --options /dev/null --quiet
    cmp "$work/lib-$out" "$work/cmd-$out"
done
# A failure comes back as the library's error, naming the file.
if "$1" "$3" "$work/missing.pcx" "$work/x.png" 2>"$work/err"; then exit 1; fi
grep -q "missing.pcx: cannot open the file" "$work/err"
echo "library: a program of its own converts as the command does"
