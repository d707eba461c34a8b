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
test -f "$prefix/lib/filterhost/ffin.plugin"
symbols=$(nm -D --defined-only "$prefix/lib/filterhost/ffin.so" | awk '{print $3}' | grep -v '^__odr_asan' | sort | tr '\n' ' ')
[[ $symbols == "FilterInterfaceVersion GraphicImport " ]] || { echo "ffin.so exports: $symbols"; exit 1; }

# The same plug-in from pkg-config's flags alone.
PKG_CONFIG_PATH=$prefix/lib/pkgconfig g++ -shared -fPIC -o "$tmp/ffin-pc.so" \
    "$source/examples/plugin/ffreader.cpp" "$source/examples/plugin/module.cpp" \
    $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs filterhost)

bin=$prefix/bin/filterhost
export FILTERHOST_MODULES=
unset FILTERHOST_MODULES
"$bin" formats | grep -q "farbfeld   through the ffin plug-in" || { "$bin" formats; exit 1; }
"$bin" formats | grep -qE "ffin +GraphicImport" || { "$bin" formats; exit 1; }
# A 2 x 1 farbfeld picture: red, and transparent blue.
printf 'farbfeld\0\0\0\2\0\0\0\1\377\377\0\0\0\0\377\377\0\0\0\0\377\377\0\0' > "$tmp/two.ff"
"$bin" convert "$tmp/two.ff" "$tmp/two.pam" --quiet --options "$tmp/o.conf"
expected=$(printf 'P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n\377\0\0\377\0\0\377\0' | od -An -tx1)
actual=$(od -An -tx1 < "$tmp/two.pam")
[[ $actual == "$expected" ]] || { echo "two.pam is"; od -c "$tmp/two.pam"; exit 1; }
echo "kit: an outside plug-in builds against the installed prefix and the installed command uses it"
