#!/bin/sh
# Installs into a temporary prefix, moves the prefix elsewhere, and checks
# that the command still finds its libraries, plug-ins and resources.
set -eu
build=$1
source=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/first" >/dev/null
mv "$tmp/first" "$tmp/moved"
bin="$tmp/moved/bin/filterhost"
"$bin" formats | grep -q "gifout  GraphicExport DoExportDialog"
"$bin" formats | grep -q "pcdin   GraphicImport DoImportDialog"
"$bin" convert "$source/examples/sixteen.pcx" "$tmp/out.gif" --quiet --options "$tmp/o.conf"
"$bin" convert "$source/examples/photo.pcd" "$tmp/out.png" --quiet --options "$tmp/o.conf"
test -s "$tmp/moved/share/filterhost/resources/gxo514.en.json"
test -s "$tmp/moved/share/filterhost/resources/pdi514.de.json"
echo "installed command works from a moved prefix"
# The host's own libraries live in the private folder, not among the system's.
test -f "$tmp/moved/lib/filterhost/libcorelib.so"
test -f "$tmp/moved/lib/filterhost/libguilib.so"
if ls "$tmp/moved/lib/"lib*.so >/dev/null 2>&1; then echo "libraries in lib/: $(ls "$tmp/moved/lib/")"; exit 1; fi
echo "the host's libraries are in lib/filterhost"
test -f "$tmp/moved/share/thumbnailers/filterhost.thumbnailer"
