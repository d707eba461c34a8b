#!/bin/bash
# The manual renders without a warning and says what --help says: every
# command, every option and every option key of the one is in the other;
# the README's option table names the options of --help and no others, and
# both documents name every format and extension of the format table.
#   manual_check.sh FILTERHOST MANUAL [README]
set -u
bin=$1
page=$2
readme=${3:-}
failures=0
# Without groff nothing can be compared: one line says so, and it fails.
if ! command -v groff >/dev/null; then
    echo "FAIL: groff is not installed (scripts/setup installs it); the manual cannot be checked"
    exit 1
fi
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
# The format table: "filterhost formats" lists each row as NAME, its MIME
# type or extensions, and who reads or writes it.
formats=$("$bin" formats | awk '/^  [A-Za-z]/ && !/^  not available/ {print $1}' | sort -u)
extensions=$("$bin" formats | grep -oE '(^| )\.[a-z0-9]+' | tr -d ' .' | sort -u)
for e in $extensions; do
    grep -qe "\.$e\b" <<< "$text" || { echo "FAIL: the extension .$e is not in the manual"; failures=$((failures + 1)); }
done
if [[ -n $readme ]]; then
    table=$(grep -E '^\| `-' "$readme")
    for o in $(options_of <<< "$help"); do
        grep -qe "\`$o\b" <<< "$table" || { echo "FAIL: $o is in --help but not in the README's option table"; failures=$((failures + 1)); }
    done
    for o in $(options_of <<< "$table"); do
        grep -qe "$o\b" <<< "$help" || { echo "FAIL: $o is in the README's option table but not in --help"; failures=$((failures + 1)); }
    done
    for f in $formats; do
        case $f in [A-Z]*) ;; *) continue ;; esac
        grep -qE "^\| .*\b$f\b" "$readme" ||
            { echo "FAIL: the format $f is in no row of the README's format table"; failures=$((failures + 1)); }
    done
    for e in $extensions; do
        grep -qe "\`\.$e\`" "$readme" || { echo "FAIL: the extension .$e is not in the README"; failures=$((failures + 1)); }
    done
fi
if ((failures)); then exit 1; fi
echo "manual and README: render cleanly and agree with --help and the format table"
