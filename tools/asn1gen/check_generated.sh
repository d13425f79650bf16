#!/usr/bin/env bash
# Checks that the committed h323/asn/gen/ and tests/asn/gen/ are exactly what
# the generator makes from the ASN.1 modules. Exits 77 (a skip for ctest) when
# the modules folder is absent.
# Usage: tools/asn1gen/check_generated.sh [folder with h225.asn, h245.asn, ...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
asn_dir="${1:-${KELTO_ASN1_DIR:-$root/../shared/reference/asn1}}"
if [ ! -d "$asn_dir" ]; then
  echo "SKIPPED: no ASN.1 modules folder at $asn_dir (set KELTO_ASN1_DIR to check against another)"
  exit 77
fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
"$here/regenerate.sh" "$asn_dir" "$scratch"
status=0
for gen in h323/asn/gen tests/asn/gen; do
  if ! diff -r "$root/$gen" "$scratch/$gen" > "$scratch/diff.txt"; then
    echo "$gen differs from what tools/asn1gen makes from $asn_dir (run tools/asn1gen/regenerate.sh):"
    head -n 40 "$scratch/diff.txt"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "h323/asn/gen and tests/asn/gen match the generator's output"
exit "$status"
