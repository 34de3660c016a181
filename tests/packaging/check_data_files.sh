#!/usr/bin/env bash
# The desktop entries, the AppStream metainfo and the manual pages as the build makes
# them, run through the validators the desktops and Debian use: each must pass clean.
# usage: check_data_files.sh SOURCE-DIR BUILD-DIR
set -uo pipefail
src=$1 build=$2
. "$(dirname "$0")/tool_check.sh"
need_tool desktop-file-validate desktop-file-utils
need_tool appstreamcli appstream
need_tool man man-db

shopt -s nullglob
desktop=("$src"/data/desktop/*.desktop)
metainfo=("$build"/data/metainfo/*.metainfo.xml)
pages=("$build"/data/man/*.1)
[ ${#desktop[@]} -eq 2 ] || fail "expected 2 desktop entries, found ${#desktop[@]}"
[ ${#metainfo[@]} -eq 2 ] || fail "expected 2 metainfo files, found ${#metainfo[@]}"
[ ${#pages[@]} -eq 3 ] || fail "expected 3 manual pages, found ${#pages[@]}"

# desktop-file-validate prints nothing for a clean file, hints included.
for f in "${desktop[@]}"; do
    out=$(desktop-file-validate "$f" 2>&1) || fail "desktop-file-validate rejects $f"
    [ -z "$out" ] || fail "desktop-file-validate on $f: $out"
done

# Each entry speaks every language its program has a translation for (a .ts file):
# GenericName, Comment and Keywords under the language (ar) or language and region (zh_CN).
for ts in "$src"/common/translations/*_*_*.ts; do
    base=$(basename "$ts" .ts)
    program=${base%_*_*}
    code=${base#"$program"_}
    language=${code%_*}
    region=$(tr '[:lower:]' '[:upper:]' <<<"${code#*_}")
    entry=$(printf '%s\n' "${desktop[@]}" | grep "\.$program\.desktop\$")
    [ -n "$entry" ] || { fail "$program has translations but no desktop entry"; continue; }
    for key in GenericName Comment Keywords; do
        grep -qE "^$key\[($language|${language}_$region)\]=." "$entry" ||
            fail "$(basename "$entry") has no $key in $code, which $program speaks"
    done
done

# Every finding fails except this one, a note rather than a fault:
#   cid-maybe-not-rdns  the ids sit under the reserved .example domain the project uses
#                       until it has one of its own; the validator does not know that TLD.
for f in "${metainfo[@]}"; do
    out=$(appstreamcli validate --no-net --pedantic --no-color "$f" 2>&1) ||
        fail "appstreamcli rejects $f: $out"
    findings=$(grep -E '^ *[EWIP]: ' <<<"$out" | grep -v ' cid-maybe-not-rdns ')
    [ -z "$findings" ] || fail "appstreamcli on $f: $findings"
done

# The check lintian makes: groff's warnings, in UTF-8 at the usual width.
for f in "${pages[@]}"; do
    out=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$f" 2>&1 >/dev/null)
    [ -z "$out" ] || fail "man --warnings on $f: $out"
    grep -q '@[A-Z_]*@' "$f" && fail "$f has a placeholder left: $(grep -o '@[A-Z_]*@' "$f" | head -1)"
done

# Every section the pages are meant to have, so none is dropped by an edit.
for section in NAME SYNOPSIS DESCRIPTION COMMANDS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
    grep -q "^\.SH \"\?$section\"\?\$" "$build/data/man/gxtool.1" || fail "gxtool.1 has no $section section"
done

finish
