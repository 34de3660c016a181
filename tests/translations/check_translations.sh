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
  # A translated text that the scan no longer finds in the code would be dropped by the
  # next scripts/lupdate (a text moved into a helper lupdate cannot read, for one).
  for f in "${files[@]}"; do
    copy="$scratch/$(basename "$f")"
    if ! diff <(grep -o '<source>.*' "$f" | sort) <(grep -o '<source>.*' "$copy" | sort) > "$scratch/diff"; then
      echo "$(basename "$f"): the texts in the code and in the translation source differ (< only in the" \
           "translation source, > only in the code); run scripts/lupdate, and make sure texts are" \
           "written where lupdate finds them (tr(), QCoreApplication::translate)" >&2
      cat "$scratch/diff" >&2
      status=1
    fi
  done
done
exit $status
