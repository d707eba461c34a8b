#!/bin/bash
# Loads the completion that the built command prints and asks it what bash
# would: COMP_WORDS split as bash splits them ('=' is a word break).
#   completion_check.sh FILTERHOST
set -u
source <("$1" completion bash) || exit 1
failures=0
complete_line() {
    COMP_LINE=$1
    COMP_POINT=${#COMP_LINE}
    local IFS=$' \t\n'
    # bash puts "=" in a word of its own.
    read -r -a COMP_WORDS <<< "$(sed 's/=/ = /g' <<< "$COMP_LINE")"
    [[ $COMP_LINE == *" " || $COMP_LINE == *"=" ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _filterhost
    echo "${COMPREPLY[*]}"
}
expect() {
    local got
    got=$(complete_line "$1")
    if [[ $got != "$2" ]]; then
        echo "FAIL: '$1' completed to '$got', expected '$2'"
        failures=$((failures + 1))
    fi
}
expect "filterhost conv" "convert"
expect "filterhost co" "convert config completion"
expect "filterhost convert a.pcx b.gif --set GIF-EXPORT-I" "GIF-EXPORT-INTERLACED="
expect "filterhost convert a.pcx b.gif --set GIF-EXPORT-INTERLACED=" "0 1"
expect "filterhost convert a.pcx b.png --set PCD-IMPORT-RESOLUTION=BASE/" "BASE/16 BASE/4"
expect "filterhost convert a b --max-p" "--max-pixels"
expect "filterhost options " "gifout pcdin"
expect "filterhost config " "list get set unset keys"
expect "filterhost config set PCD" "PCD-IMPORT-RESOLUTION"
expect "filterhost config set GIF-EXPORT-TRANSPARENT " "0 1"
expect "filterhost convert a.png b --to j" "jpeg jpg"
expect "filterhost convert a.pcx b.pcx --output-dir out --report " "json"
expect "filterhost convert a.gif b.png --frame " ""
if ((failures)); then exit 1; fi
echo "completion: all cases complete as expected"
