#!/usr/bin/env bash
# The Support program's host under Wine on a 1920 x 1080 screen filled by a moving window: the
# updates per second a native viewer receives and the processor time the host takes for them,
# beside the same figures of the native host (qvremote, a moving synthetic 1920 x 1080 picture)
# measured in the same run on the same machine. A benchmark, not a test: prints figures. The
# rates count the updates after the first picture. Run by `./qv bench support`, which gives it a
# 1920 x 1080 display (DISPLAY, QV_XPID the X server's process) with a wineserver of its own
# started for that display, in a network namespace of its own, since it uses TCP 47630:
#   QV_BIN=… QV_NATIVE=… QV_QVWIN=… QV_WINE=… QV_XPID=… [QV_SECONDS=10] support/tests/host_bench.sh
set -euo pipefail
cd "$(dirname "$0")"
QV_SHOTS="${QV_SHOTS:-/tmp}"
source ./lib.sh
seconds="${QV_SECONDS:-10}"
xpid="$QV_XPID"

bg "$QV_WINE" "$SUPPORT"
pid=$!
win find --class QVRemoteMain --title "Qavira Support" --timeout 60 >/dev/null || fail "no main window"
bg "$QV_WINE" "$QV_QVWIN" paint 0,0,1920,1080 3060C0 --moving --title "moving"
win find --title moving >/dev/null || fail "no moving window"

bg "$QVREMOTE" view 127.0.0.1:47630 --seconds "$seconds" >"$WORK/view.out"
viewer=$!
win press --class "#32770" --title "Qavira Support" --text-has "Connection request" --timeout 30 --id 6
until_ok 10 has_event "$WORK/view.out" hello || fail "no hello from the host: $(cat "$WORK/view.out")"
size="$(event "$WORK/view.out" hello | jq -r '"\(.w)x\(.h)"')"
[ "$size" = 1920x1080 ] || fail "the host's screen is $size, not 1920x1080"
# Processor time (user + system) in clock ticks, of one process or, with -s, of the
# wineserver of this network namespace (the program's messages and sockets go through it).
ticks() {
  if [ "$1" = -s ]; then set -- "$(pgrep --ns $$ --nslist net -x 'wineserver(64)?' | head -n 1)"; fi
  awk '{print $14 + $15}' "/proc/$1/stat"
}
hz="$(getconf CLK_TCK)"
# The share of one core that ticks $1 to $2 are of the wall time s0 to s1.
share() { echo "($2 - $1) / $hz / ($s1 - $s0)" | bc -l; }
# The updates after the first picture, over the time since it came: the consent is not counted.
rate='def rate: (.seconds - .first_picture_ms / 1000) as $after
  | "updates per second: \((.updates - 1) / $after | . * 10 | floor / 10) (\(.updates - 1) in \($after | . * 10 | floor / 10) s, \(.bytes / $after / 1048576 | . * 10 | floor / 10) MiB/s)";'

t0="$(ticks "$pid")" x0="$(ticks "$xpid")" w0="$(ticks -s)" s0="$(date +%s.%N)"
wait_exit "$viewer" $((seconds + 30)) || fail "the viewer failed: $(cat "$WORK/view.out")"
t1="$(ticks "$pid")" x1="$(ticks "$xpid")" w1="$(ticks -s)" s1="$(date +%s.%N)"
jq -r --argjson cpu "$(share "$t0" "$t1")" --argjson wcpu "$(share "$w0" "$w1")" \
  --argjson xcpu "$(share "$x0" "$x1")" \
  "$rate"'"Qavira-Support.exe under Wine: \(rate); host processor time: \($cpu * 100 | floor)% of one core (its wineserver: \($wcpu * 100 | floor)%; the X server, which copies the screen and draws the moving window: \($xcpu * 100 | floor)%)"' \
  <<<"$(event "$WORK/view.out" closed)"
win post --class QVRemoteMain --title "Qavira Support" 0x10 0 0

# The native host, for comparison.
bg "$QVREMOTE" host --listen 127.0.0.1:47650 --screen 1920x1080 --pattern moving >"$WORK/host.out"
pid=$!
until_ok 10 has_event "$WORK/host.out" listening || fail "the native host did not start"
t0="$(ticks "$pid")" s0="$(date +%s.%N)"
"$QVREMOTE" view 127.0.0.1:47650 --seconds "$seconds" >"$WORK/native.out"
t1="$(ticks "$pid")" s1="$(date +%s.%N)"
jq -r --argjson cpu "$(share "$t0" "$t1")" \
  "$rate"'"native host: \(rate); processor time: \($cpu * 100 | floor)% of one core"' \
  <<<"$(event "$WORK/native.out" closed)"
