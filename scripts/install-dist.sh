#!/usr/bin/env bash
# Copies the installation's files (config/, script/, sounds/ of dist/) into a
# program directory without ever replacing a file the operator has changed
# there: a file is copied when it is absent, or when it is still what the last
# copy put there. The record of what was copied is PROGDIR/.dist-copies
# (sha256sum lines). Anything else is kept and named on the output, with the
# repository file it differs from.
# Usage: scripts/install-dist.sh DIST_DIR PROGDIR
set -euo pipefail
dist=${1:?dist directory}
prog=${2:?program directory}
record=$prog/.dist-copies

mkdir -p "$prog/config" "$prog/script" "$prog/sounds" "$prog/recordings"

# The checksum the record holds for a relative path, or nothing.
declare -A copied=()
if [ -f "$record" ]; then
  while read -r sum path; do copied[$path]=$sum; done < "$record"
fi

sum_of() { sha256sum "$1" | cut -d' ' -f1; }

declare -A next=()
while IFS= read -r -d '' file; do
  rel=${file#"$dist"/}
  target=$prog/$rel
  source_sum=$(sum_of "$file")
  if [ -e "$target" ]; then
    target_sum=$(sum_of "$target")
    if [ "$target_sum" = "$source_sum" ]; then
      next[$rel]=$source_sum  # already the repository's version
      continue
    fi
    if [ "${copied[$rel]:-}" != "$target_sum" ]; then
      # Changed here since our last copy (or never ours): the operator's file.
      echo "kept $target (changed there; not replaced by $file)"
      [ -n "${copied[$rel]:-}" ] && next[$rel]=${copied[$rel]}
      continue
    fi
  fi
  mkdir -p "$(dirname "$target")"
  cp -p "$file" "$target.dist-new"
  mv -f "$target.dist-new" "$target"
  next[$rel]=$source_sum
done < <(find "$dist/config" "$dist/script" "$dist/sounds" -type f ! -name .keep -print0 | sort -z)

tmp=$record.new
: > "$tmp"
for rel in "${!next[@]}"; do printf '%s  %s\n' "${next[$rel]}" "$rel" >> "$tmp"; done
sort -k2 -o "$tmp" "$tmp"
mv -f "$tmp" "$record"
