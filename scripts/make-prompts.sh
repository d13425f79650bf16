#!/usr/bin/env bash
# Makes the installation's prompts with espeak-ng and sox: the number prompts in
# dist/sounds/ and the demo call script's prompts in dist/script/prompts/.
# Every file is 8000 Hz, mono, 16-bit PCM WAV, trimmed of leading and trailing
# silence. The output depends only on the espeak-ng and sox versions, so a
# re-run leaves the committed files unchanged.
# Usage: scripts/make-prompts.sh [SOURCE_ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
sounds=$root/dist/sounds
prompts=$root/dist/script/prompts
mkdir -p "$sounds" "$prompts"

voice=en-us
speed=150    # words per minute
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# speak FILE TEXT: TEXT spoken into FILE.
speak() {
  espeak-ng -v "$voice" -s "$speed" -w "$tmp/raw.wav" "$2"
  # -R: repeatable output; -D: no dither. Trim silence at both ends (below
  # 0.1 % for 10 ms), keep 30 ms of air after the word, level to -3 dBFS.
  sox -R -D "$tmp/raw.wav" -r 8000 -c 1 -b 16 -e signed-integer "$1" \
    silence 1 0.01 0.1% reverse silence 1 0.01 0.1% reverse pad 0 0.03 norm -3
}

# Number prompts: file name, then what the file says. The word texts of the
# number table ("fiveteen", "fourty", "fivety", "and" -> n.wav) are spoken as
# the proper English words.
while read -r file text; do
  speak "$sounds/$file" "$text"
done <<'WORDS'
0.wav zero
1.wav one
2.wav two
3.wav three
4.wav four
5.wav five
6.wav six
7.wav seven
8.wav eight
9.wav nine
10.wav ten
11.wav eleven
12.wav twelve
13.wav thirteen
14.wav fourteen
15.wav fifteen
16.wav sixteen
17.wav seventeen
18.wav eighteen
19.wav nineteen
20.wav twenty
30.wav thirty
40.wav forty
50.wav fifty
60.wav sixty
70.wav seventy
80.wav eighty
90.wav ninety
hundred.wav hundred
n.wav and
thousand.wav thousand
million.wav million
billion.wav billion
trillion.wav trillion
WORDS

# Prompts of the demo call script.
while IFS='|' read -r file text; do
  speak "$prompts/$file" "$text"
done <<'PROMPTS'
welcome.wav|Welcome to Kelto I V R.
menu.wav|Press 1 to hear a number, 2 to record a message, 3 for the time, 4 for your balance, 5 for the operator, 6 to be transferred to the operator, or hash to hang up.
enter-number.wav|Please enter a number, then press hash.
you-entered.wav|You entered
record-after-tone.wav|Please record your message after the tone. Press hash when done.
message-saved.wav|Your message has been saved.
time-is.wav|The time is
balance-is.wav|Your balance is
not-found.wav|Sorry, your number was not found.
goodbye.wav|Goodbye.
invalid.wav|Sorry, that is not a valid choice.
enter-account.wav|Please enter your account number, then press hash.
minus.wav|minus
dollars.wav|dollars
cents.wav|cents
connecting.wav|Connecting you to the operator.
transferring.wav|Transferring your call to the operator.
transfer-failed.wav|Sorry, your call could not be transferred.
PROMPTS

# The recording tone: 400 ms of 1 kHz at -6 dBFS, with 10 ms fades.
sox -R -D -n -r 8000 -c 1 -b 16 -e signed-integer "$prompts/beep.wav" \
  synth 0.4 sine 1000 vol 0.5 fade 0.01 0.4 0.01
