#!/usr/bin/env bash
# check_translations.sh <project root> <lupdate> <ts_check>
set -euo pipefail
root=$1 lupdate=$2 check=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for program in flashpost nodeprobe; do
  shopt -s nullglob
  files=("$root"/common/translations/${program}_*.ts)
  shopt -u nullglob
  [ ${#files[@]} -gt 0 ] || continue
  copies=()
  for f in "${files[@]}"; do cp "$f" "$scratch/"; copies+=("$scratch/$(basename "$f")"); done
  "$lupdate" -silent -no-obsolete -locations none -extensions cpp,h,ui "$root/$program" -ts "${copies[@]}"
  "$check" "$root/common/translations/identical.txt" "${copies[@]}" || status=1
done
exit $status
