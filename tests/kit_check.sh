#!/bin/bash
# The kit for plug-ins built elsewhere: installs filterhost into a prefix,
# builds examples/plugin against that prefix only (CMake, and once more by
# hand with pkg-config), installs it there, and has the installed command
# list it and read a farbfeld picture through it.
#   kit_check.sh BUILD SOURCE
set -eu
build=$1
source=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
env -u FILTERHOST_MODULES cmake -S "$source/examples/plugin" -B "$tmp/plugin" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$tmp/plugin" >/dev/null
cmake --install "$tmp/plugin" >/dev/null
test -f "$prefix/lib/filterhost/ffin.so"
test ! -e "$prefix/lib/filterhost/ffin.plugin"
symbols=$(nm -D --defined-only "$prefix/lib/filterhost/ffin.so" | awk '{print $3}' | grep -v '^__odr_asan' | sort | tr '\n' ' ')
[[ $symbols == "FilterDescribe FilterInterfaceVersion GraphicImport " ]] || { echo "ffin.so exports: $symbols"; exit 1; }

# The same plug-in from pkg-config's flags alone.
PKG_CONFIG_PATH=$prefix/lib/pkgconfig g++ -shared -fPIC -o "$tmp/ffin-pc.so" \
    "$source/examples/plugin/ffreader.cpp" "$source/examples/plugin/module.cpp" \
    $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs filterhost)

bin=$prefix/bin/filterhost
export FILTERHOST_MODULES=
unset FILTERHOST_MODULES
"$bin" formats | grep -qE "^  farbfeld +image/x-farbfeld +the ffin plug-in: RGB, mask \(--set FF-IMPORT-ALPHA\)" || { "$bin" formats; exit 1; }
"$bin" formats | grep -qE "ffin +GraphicImport" || { "$bin" formats; exit 1; }
# A 2 x 1 farbfeld picture: red, and transparent blue.
printf 'farbfeld\0\0\0\2\0\0\0\1\377\377\0\0\0\0\377\377\0\0\0\0\377\377\0\0' > "$tmp/two.ff"
"$bin" convert "$tmp/two.ff" "$tmp/two.pam" --quiet --options "$tmp/o.conf"
expected=$(printf 'P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n\377\0\0\377\0\0\377\0' | od -An -tx1)
actual=$(od -An -tx1 < "$tmp/two.pam")
[[ $actual == "$expected" ]] || { echo "two.pam is"; od -c "$tmp/two.pam"; exit 1; }
# Its option, declared in its descriptor, is checked and used like any other;
# info reads the header through its info function.
"$bin" convert "$tmp/two.ff" "$tmp/opaque.pam" --quiet --options "$tmp/o.conf" --set FF-IMPORT-ALPHA=ignore
grep -q "DEPTH 3" "$tmp/opaque.pam" || { echo "FF-IMPORT-ALPHA=ignore kept the alpha"; exit 1; }
if "$bin" convert "$tmp/two.ff" "$tmp/x.pam" --quiet --set FF-IMPORT-ALPHA=maybe 2>/dev/null; then exit 1; fi
info=$("$bin" info "$tmp/two.ff")
[[ $info == *"farbfeld, 2 x 1, 16-bit RGBA"* ]] || { echo "info: $info"; exit 1; }
# Larger than its descriptor's largest side: refused before any pixel.
printf 'farbfeld\0\1\0\0\0\0\0\1' > "$tmp/wide.ff"
head -c $((65536 * 8)) /dev/zero >> "$tmp/wide.ff"
out=$("$bin" convert "$tmp/wide.ff" "$tmp/wide.pam" --quiet 2>&1) && exit 1
[[ $out == *"cannot be read as farbfeld: the picture (65536 x 1) is wider or taller than 32768 pixels"* ]] || { echo "wide.ff: $out"; exit 1; }
echo "kit: an outside plug-in builds against the installed prefix and the installed command uses it"
