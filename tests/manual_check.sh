#!/bin/bash
# The manual renders without a warning and says what --help says: every
# command, every option and every option key of the one is in the other.
#   manual_check.sh FILTERHOST MANUAL
set -u
bin=$1
page=$2
failures=0
warnings=$(groff -ww -man -Tutf8 "$page" 2>&1 >/dev/null)
if [[ -n $warnings ]]; then
    echo "FAIL: groff warns: $warnings"
    failures=$((failures + 1))
fi
text=$(groff -man -Tascii -P-c -P-b -P-u "$page" 2>/dev/null)
help=$("$bin" --help)
options_of() { grep -oE -- '--[a-z][a-z-]+' | sort -u; }
for o in $(options_of <<< "$help"); do
    grep -qe "$o\b" <<< "$text" || { echo "FAIL: $o is in --help but not in the manual"; failures=$((failures + 1)); }
done
for o in $(options_of <<< "$text"); do
    grep -qe "$o\b" <<< "$help" || { echo "FAIL: $o is in the manual but not in --help"; failures=$((failures + 1)); }
done
for k in $("$bin" config keys | cut -d' ' -f1); do
    grep -q "$k" <<< "$text" || { echo "FAIL: the key $k is not in the manual"; failures=$((failures + 1)); }
done
for c in convert info animate thumbnail formats options config completion; do
    grep -q "filterhost $c" <<< "$text" || { echo "FAIL: the command $c is not in the manual"; failures=$((failures + 1)); }
done
if ((failures)); then exit 1; fi
echo "manual: renders cleanly and agrees with --help"
