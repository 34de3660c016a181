#!/usr/bin/env bash
# Each program answers --version with its name and the project's version, also where
# there is no display (the window programs answer before Qt starts).
# usage: check_versions.sh VERSION PROGRAM...
set -uo pipefail
version=$1
shift
. "$(dirname "$0")/tool_check.sh"

for program in "$@"; do
    name=$(basename "$program")
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --version 2>&1)
    status=$?
    [ $status -eq 0 ] || fail "$name --version exits with $status: $out"
    [ "$out" = "$name (mirelo) $version" ] || fail "$name --version prints '$out'"
done
finish
