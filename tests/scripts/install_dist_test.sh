#!/usr/bin/env bash
# scripts/install-dist.sh: a file is copied into the program directory only
# when it is absent there or still what the last copy put there; the
# operator's edits survive every later build and `make run`.
# Usage: install_dist_test.sh SOURCE_ROOT
set -euo pipefail
root=${1:?source root}
install=$root/scripts/install-dist.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
same() { cmp -s "$1" "$2" || fail "$3: $1 differs from $2"; }

dist=$work/dist
prog=$work/prog
mkdir -p "$dist/config" "$dist/script/prompts" "$dist/sounds"
echo "port=1740" > "$dist/config/config.ini"
echo "print('v1')" > "$dist/script/inbound.kel"
echo "wav" > "$dist/script/prompts/welcome.wav"
echo "one" > "$dist/sounds/1.wav"
run() { "$install" "$dist" "$prog" > "$work/out" || fail "install-dist exited $?"; }

# 1. An empty program directory gets every file (and the folders the server writes to).
run
for f in config/config.ini script/inbound.kel script/prompts/welcome.wav sounds/1.wav; do
  same "$dist/$f" "$prog/$f" "first copy"
done
[ -d "$prog/recordings" ] || fail "no recordings folder"

# 2. The operator edits the configuration; the repository changes both files.
#    The edited file is kept (and named), the untouched one follows the repository.
echo "port=1720 ; mine" > "$prog/config/config.ini"
cp "$prog/config/config.ini" "$work/mine.ini"
echo "port=1740 ; new default" > "$dist/config/config.ini"
echo "print('v2')" > "$dist/script/inbound.kel"
run
same "$work/mine.ini" "$prog/config/config.ini" "edited file replaced"
same "$dist/script/inbound.kel" "$prog/script/inbound.kel" "untouched file not updated"
grep -q "kept $prog/config/config.ini" "$work/out" || fail "kept file not named: $(cat "$work/out")"

# 3. Again (a second `make run`): still kept.
run
same "$work/mine.ini" "$prog/config/config.ini" "edited file replaced on the second run"

# 4. The operator puts back the copied version: it follows the repository again.
echo "port=1740" > "$prog/config/config.ini"
run
same "$dist/config/config.ini" "$prog/config/config.ini" "restored file not updated"

# 5. A deleted file comes back; a script the operator added is left alone.
rm "$prog/sounds/1.wav"
echo "print('mine')" > "$prog/script/other.kel"
run
same "$dist/sounds/1.wav" "$prog/sounds/1.wav" "deleted file not copied again"
grep -q "mine" "$prog/script/other.kel" || fail "operator's own script touched"

# 6. A program directory from before the record existed: identical files are
#    adopted (and later updated), a differing one is the operator's.
rm "$prog/.dist-copies"
echo "port=9999" > "$prog/config/config.ini"
cp "$prog/config/config.ini" "$work/old.ini"
run
echo "print('v3')" > "$dist/script/inbound.kel"
run
same "$work/old.ini" "$prog/config/config.ini" "unrecorded differing file replaced"
same "$dist/script/inbound.kel" "$prog/script/inbound.kel" "adopted file not updated"

[ $failures -eq 0 ] && echo "install-dist: all cases passed"
exit $((failures > 0))
