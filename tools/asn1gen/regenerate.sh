#!/usr/bin/env bash
# Regenerates the committed PER codec sources in h323/asn/gen/ from the ITU ASN.1
# modules. Usage: tools/asn1gen/regenerate.sh [folder with h225.asn, h245.asn, ...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
asn_dir="${1:-/work/shared/reference/asn1}"
python3 "$here/asn1gen.py" --config "$here/h323.json" --asn-dir "$asn_dir" --out "$root/h323/asn/gen"
# The test schema of tests/asn (our own module, kept beside the tests).
python3 "$here/asn1gen.py" --config "$root/tests/asn/schema/versions.json" --out "$root/tests/asn/gen"
