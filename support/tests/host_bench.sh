#!/usr/bin/env bash
# The Support program's host under Wine on a 1920 x 1080 screen filled by a moving window: the
# updates per second a native viewer receives and the processor time the host takes for them.
# A benchmark, not a test: prints figures. Uses TCP 47630; run it where nothing else does (for
# example inside `unshare -n sh -c 'ip link set lo up; ...'`).
#   QV_BIN=… QV_NATIVE=… QV_QVWIN=… QV_WINE=… [QV_SECONDS=10] support/tests/host_bench.sh
set -euo pipefail
cd "$(dirname "$0")"
QV_SHOTS="${QV_SHOTS:-/tmp}"
source ./lib.sh
seconds="${QV_SECONDS:-10}"

for n in $(seq 130 160); do [ -e "/tmp/.X11-unix/X$n" ] || break; done
bg Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp
export DISPLAY=":$n"
until_ok 10 test -e "/tmp/.X11-unix/X$n" || fail "no display"

bg "$QV_WINE" "$SUPPORT"
win find --class QVRemoteMain --title "Qavira Support" --timeout 60 >/dev/null || fail "no main window"
bg win paint 0,0,1920,1080 3060C0 --moving --title "moving"
win find --title moving >/dev/null || fail "no moving window"

bg "$QVREMOTE" view 127.0.0.1:47630 --seconds "$seconds" >"$WORK/view.out"
viewer=$!
win press --class "#32770" --title "Qavira Support" --text-has "Connection request" --timeout 30 --id 6
# Processor time of the program's Wine process (user + system), in clock ticks.
pid="$(pgrep -f 'Qavira-Support.exe' | head -n 1)"
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
t0="$(ticks)" s0="$(date +%s.%N)"
wait_exit "$viewer" $((seconds + 30)) || fail "the viewer failed: $(cat "$WORK/view.out")"
t1="$(ticks)" s1="$(date +%s.%N)"
closed="$(event "$WORK/view.out" closed)"
hz="$(getconf CLK_TCK)"
jq -r --argjson cpu "$(echo "($t1 - $t0) / $hz" | bc -l)" --argjson wall "$(echo "$s1 - $s0" | bc -l)" \
  '"updates per second: \(.updates / .seconds | . * 10 | floor / 10) (\(.updates) in \(.seconds | . * 10 | floor / 10) s, \(.bytes / .seconds / 1048576 | . * 10 | floor / 10) MiB/s); host processor time: \($cpu / $wall * 100 | floor)% of one core"' \
  <<<"$closed"
win post --class QVRemoteMain --title "Qavira Support" 0x10 0 0
