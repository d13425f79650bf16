#!/usr/bin/env bash
# Regenerates the committed PER codec sources in h323/asn/gen/ from the ITU ASN.1
# modules, and the test schema's in tests/asn/gen/.
# Usage: tools/asn1gen/regenerate.sh [folder with h225.asn, h245.asn, ...] [output root]
# The modules folder defaults to ../shared/reference/asn1 beside the repository;
# the output root (default: the repository) is where h323/asn/gen/ and
# tests/asn/gen/ are written, so that a check can generate into a scratch folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
asn_dir="${1:-$root/../shared/reference/asn1}"
out_root="${2:-$root}"
if [ ! -d "$asn_dir" ]; then
  echo "regenerate.sh: no ASN.1 modules folder at $asn_dir" >&2
  exit 2
fi
python3 "$here/asn1gen.py" --config "$here/h323.json" --asn-dir "$asn_dir" --out "$out_root/h323/asn/gen"
# The test schema of tests/asn (our own module, kept beside the tests).
python3 "$here/asn1gen.py" --config "$root/tests/asn/schema/versions.json" --out "$out_root/tests/asn/gen"
