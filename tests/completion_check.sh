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
expect "filterhost config set PCD" "PCD-IMPORT-DEPTH PCD-IMPORT-HIGHLIGHTS PCD-IMPORT-RESOLUTION"
expect "filterhost config set GIF-EXPORT-TRANSPARENT " "0 1"
expect "filterhost convert a.png b --to j" "jpeg jpg"
expect "filterhost convert a.pcx b.pcx --output-dir out --report " "json"
expect "filterhost convert a.gif b.png --frame " ""
# Each command's own options, short forms included.
expect "filterhost info --" "--set --options --max-pixels --modules --json --help --version --"
expect "filterhost convert a b -" "--set --options --to --dpi --max-pixels --modules --partial --quiet -q --colors --dither --lossy --max-bytes --no-optimize --frame --output-dir --files-from --null -0 --jobs -j --report --help --version --"
expect "filterhost formats --" "--options --modules --help --version --"
expect "filterhost config list " ""
expect "filterhost config keys " ""
expect "filterhost help conv" "convert"
expect "filterhost convert a.pcx b.gif --set=GIF-EXPORT-I" "GIF-EXPORT-INTERLACED="
expect "filterhost info x.pcd --set PCD-IMPORT-RESOLUTION=4" "4BASE"

# In a real bash, under tmux: what the line becomes after Tab, run through a
# stand-in that prints its arguments.
if ! command -v tmux >/dev/null; then
    echo "FAIL: tmux is not installed (scripts/setup installs it); completion in a real bash is not checked"
    exit 1
fi
work=$(mktemp -d)
mkdir "$work/folder"
: > "$work/file.pcx"
socket="$work/tmux"
tmux -S "$socket" new-session -d -x 220 -y 20 "cd '$work' && env -i HOME='$work' TERM=xterm PATH='$PATH' bash --norc --noprofile"
trap 'tmux -S "$socket" kill-server 2>/dev/null; rm -rf "$work"' EXIT
# Text as typed (-l: literally), then a key by name.
send() {
    tmux -S "$socket" send-keys -l -- "$1"
    [[ -n ${2:-} ]] && tmux -S "$socket" send-keys "$2"
    sleep 0.4
}
bin=$(realpath "$1")
send "PS1='$ '; filterhost() { printf '<%s>' \"\$@\"; echo; }; source <('$bin' completion bash); clear" Enter
real() {
    local typed=$1 after=$2 want=$3
    send "$typed" Tab
    send "$after" Enter
    # A loaded machine may take a while: the screen is read until the
    # line shows up, for up to ten seconds.
    local screen tries=0
    screen=$(tmux -S "$socket" capture-pane -p)
    while ! grep -qF -- "$want" <<< "$screen" && ((tries++ < 50)); do
        sleep 0.2
        screen=$(tmux -S "$socket" capture-pane -p)
    done
    if ! grep -qF -- "$want" <<< "$screen"; then
        echo "FAIL: in bash, '$typed<Tab>$after' gave: $(grep '^<' <<< "$screen" | tail -1), expected $want"
        failures=$((failures + 1))
    fi
    send "clear" Enter
    tries=0
    while [[ -n $(tmux -S "$socket" capture-pane -p | grep '^<') ]] && ((tries++ < 50)); do sleep 0.2; done
}
real "filterhost convert a.pcx b.gif --set GIF-EXPORT-I" "1" "<convert><a.pcx><b.gif><--set><GIF-EXPORT-INTERLACED=1>"
real "filterhost convert a.pcx b.gif --set=PCD-IMPORT-RESOLUTION=BASE/1" "" "<--set=PCD-IMPORT-RESOLUTION=BASE/16>"
real "filterhost convert file.pcx --output-dir fo" "" "<--output-dir><folder/>"
real "filterhost options gif" "" "<options><gifout>"
real "filterhost info --js" "" "<info><--json>"
if ((failures)); then exit 1; fi
echo "completion: all cases complete as expected, in a real bash too"
