#!/usr/bin/env bash
# gxtool's bash completion and manual page against the program itself: every command its
# --help lists, and every option each command's --help names, must be offered by the
# completion and described in the manual page; and the completion completes what it
# should where it should.
# usage: check_gxtool_docs.sh GXTOOL SOURCE-DIR BUILD-DIR
set -uo pipefail
gxtool=$1 src=$2 build=$3
. "$(dirname "$0")/tool_check.sh"
need_file /usr/share/bash-completion/bash_completion bash-completion
need_tool man man-db

. /usr/share/bash-completion/bash_completion
. "$src/data/completion/gxtool"

# What the completion offers for a command line; the cursor is at its end.
complete_line() {
    local line=$1
    COMP_LINE=$line
    COMP_POINT=${#line}
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _gxtool gxtool "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort -u | tr '\n' ' ' | sed 's/ $//'
}

# The commands `gxtool --help` lists.
commands=$("$gxtool" --help | sed -n '/^commands:/,/^$/p' | awk 'NF > 1 { print $1 }' | sort)
[ -n "$commands" ] || fail "gxtool --help lists no commands"

# The options one command's --help names: those in its usage lines, and those that start
# an indented line (the text after a wide gap is description, which may mention other
# programs' options).
help_options() {
    local text
    text=$("$gxtool" "$1" --help) || return 1
    {
        sed -n '1,/^$/p' <<<"$text"
        grep -E '^[[:space:]]+--' <<<"$text" | sed -E 's/ {3,}.*//'
    } | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u
    return 0
}

# The manual page as a reader sees it, wide enough that no option is hyphenated.
manual=$(LC_ALL=C MANWIDTH=250 man -l "$build/data/man/gxtool.1" 2>/dev/null)
[ -n "$manual" ] || fail "the manual page does not render"
# The body of one command's subsection of COMMANDS, between its heading (a synopsis,
# which names the options without describing them) and the next heading.
manual_section() {
    awk -v cmd="$1" '
        /^[A-Z]/ { inside = 0 }
        /^   [^ ]/ { split($0, w, " "); inside = (w[1] == cmd); next }
        inside' <<<"$manual"
}

# Commands: the completion's first word, and the manual page's subsections.
offered=$(complete_line "gxtool ")
expected=$(printf '%s\n' $commands help --help --version | sort | tr '\n' ' ' | sed 's/ $//')
[ "$offered" = "$expected" ] || fail "completion offers commands '$offered', gxtool has '$expected'"
for cmd in $commands; do
    [ -n "$(manual_section "$cmd")" ] || fail "the manual page has no subsection for $cmd"
done

# Options, command by command. local's options depend on its action.
for cmd in $commands; do
    documented=$(help_options "$cmd") || { fail "gxtool $cmd --help failed"; continue; }
    if [ "$cmd" = local ]; then
        offered=$(for action in list info read write; do
            complete_line "gxtool local $action --" | tr ' ' '\n'
            echo
        done | sort -u | tr '\n' ' ' | sed 's/ $//')
    else
        offered=$(complete_line "gxtool $cmd --")
    fi
    wanted=$(printf '%s\n' $documented --help | sort -u | tr '\n' ' ' | sed 's/ $//')
    [ "$offered" = "$wanted" ] || fail "completion of '$cmd' offers '$offered', its --help names '$wanted'"
    section=$(manual_section "$cmd")
    for option in $documented; do
        [ "$option" = --help ] && continue
        grep -qe "$option\b" <<<"$section" || fail "the manual page's $cmd subsection does not describe $option"
    done
done

# Where the completion completes what, and where it must stay quiet.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch a.gxf b.pem c.key notes.txt settings.ini
mkdir dir
# local's device names come from the program: a stand-in with the listing's layout.
gxtool() { printf 'HID     0001A7\nserial  /dev/ttyUSB0\n'; }
while IFS='|' read -r line want; do
    got=$(complete_line "$line")
    [ "$got" = "$want" ] || fail "completing '$line' gives '$got', expected '$want'"
done <<'EOF_CASES'
gxtool fl|flash
gxtool help se|search serve set-ip
gxtool --v|--version
gxtool local |info list read write
gxtool local write --n|--netmask
gxtool local read |/dev/ttyUSB0 0001A7
gxtool local read 0001A7 |
gxtool creds --tls-min |1.0 1.1 1.2 1.3
gxtool creds --tls-min=1.|1.0 1.1 1.2 1.3
gxtool creds --user |
gxtool serve --port |
gxtool inspect |a.gxf dir
gxtool pack --key |b.pem c.key dir
gxtool creds --cert |b.pem c.key dir
gxtool serve --settings |dir settings.ini
gxtool serve --export-nginx |dir
gxtool keygen |b.pem dir
gxtool flash --wait 30 --v|--verify
EOF_CASES
# A serial port is a device path: with nothing typed yet, the terminals in /dev.
for port in $(complete_line "gxtool flash --port "); do
    [[ $port == /dev/tty* ]] || fail "completing 'gxtool flash --port ' offers $port"
done

finish
