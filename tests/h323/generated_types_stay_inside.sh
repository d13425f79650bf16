#!/usr/bin/env bash
# The generated message types are the stack's own: no object of the layers
# above it (call/, ivr/, server/, app/, log/) may reach h323/asn/gen/ through
# an include. Reads the header dependencies Ninja recorded for the build.
# Usage: generated_types_stay_inside.sh BUILD_DIR
set -euo pipefail
build="$1"
if [ ! -f "$build/build.ninja" ] || ! command -v ninja > /dev/null; then
  echo "SKIPPED: needs a Ninja build (its recorded header dependencies)"
  exit 77
fi
report="$(ninja -C "$build" -t deps | awk '
  /^[^ ].*\.o: #deps/ { obj = $1; sub(/:$/, "", obj); upper = obj ~ /^(call|ivr|server|app|log)\//; if (upper) seen++ ; next }
  upper && /h323\/asn\/gen\// { print obj " includes " $1 }
  END { print "upper-layer objects: " seen + 0 }')"
offenders="$(grep -v '^upper-layer objects:' <<< "$report" || true)"
seen="$(grep '^upper-layer objects:' <<< "$report" | awk '{print $3}')"
if [ "$seen" -eq 0 ]; then
  echo "no object of call/, ivr/, server/, app/ or log/ has recorded dependencies: build first"
  exit 1
fi
if [ -n "$offenders" ]; then
  echo "generated H.323 types reach the layers above the stack:"
  echo "$offenders" | head -n 40
  exit 1
fi
echo "$seen objects of the layers above the stack, none includes h323/asn/gen/"
