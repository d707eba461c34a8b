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
