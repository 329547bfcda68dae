#!/usr/bin/env bash
# The Support program's host under Wine on a 1920 x 1080 screen filled by a moving window: the
# updates per second a native viewer receives and the processor time the host takes for them,
# beside the same figures of the native host (qvremote, a moving synthetic 1920 x 1080 picture)
# measured in the same run on the same machine. A benchmark, not a test: prints figures. Uses TCP 47630; run it where nothing else does (for
# example inside `unshare -n sh -c 'ip link set lo up; ...'`).
#   QV_BIN=… QV_NATIVE=… QV_QVWIN=… QV_WINE=… [QV_SECONDS=10] support/tests/host_bench.sh
set -euo pipefail
cd "$(dirname "$0")"
QV_SHOTS="${QV_SHOTS:-/tmp}"
source ./lib.sh
seconds="${QV_SECONDS:-10}"

for n in $(seq 130 160); do [ -e "/tmp/.X11-unix/X$n" ] || break; done
bg Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp
xpid=$!
export DISPLAY=":$n"
until_ok 10 test -e "/tmp/.X11-unix/X$n" || fail "no display"

bg "$QV_WINE" "$SUPPORT"
win find --class QVRemoteMain --title "Qavira Support" --timeout 60 >/dev/null || fail "no main window"
bg "$QV_WINE" "$QV_QVWIN" paint 0,0,1920,1080 3060C0 --moving --title "moving"
win find --title moving >/dev/null || fail "no moving window"

bg "$QVREMOTE" view 127.0.0.1:47630 --seconds "$seconds" >"$WORK/view.out"
viewer=$!
win press --class "#32770" --title "Qavira Support" --text-has "Connection request" --timeout 30 --id 6
# Processor time of the program's Wine process (user + system), in clock ticks.
pid="$(pgrep -f 'Qavira-Support.exe' | head -n 1)"
ticks() { awk '{print $14 + $15}' "/proc/${1:-$pid}/stat"; }
t0="$(ticks)" x0="$(ticks "$xpid")" s0="$(date +%s.%N)"
wait_exit "$viewer" $((seconds + 30)) || fail "the viewer failed: $(cat "$WORK/view.out")"
t1="$(ticks)" x1="$(ticks "$xpid")" s1="$(date +%s.%N)"
closed="$(event "$WORK/view.out" closed)"
hz="$(getconf CLK_TCK)"
jq -r --argjson cpu "$(echo "($t1 - $t0) / $hz" | bc -l)" --argjson wall "$(echo "$s1 - $s0" | bc -l)" \
  --argjson xcpu "$(echo "($x1 - $x0) / $hz" | bc -l)" \
  '"Qavira-Support.exe under Wine: updates per second: \(.updates / .seconds | . * 10 | floor / 10) (\(.updates) in \(.seconds | . * 10 | floor / 10) s, \(.bytes / .seconds / 1048576 | . * 10 | floor / 10) MiB/s); host processor time: \($cpu / $wall * 100 | floor)% of one core (and the X server, which copies the screen and draws the moving window: \($xcpu / $wall * 100 | floor)%)"' \
  <<<"$closed"
win post --class QVRemoteMain --title "Qavira Support" 0x10 0 0

# The native host, for comparison.
bg "$QVREMOTE" host --listen 127.0.0.1:47650 --screen 1920x1080 --pattern moving >"$WORK/host.out"
pid=$!
until_ok 10 has_event "$WORK/host.out" listening || fail "the native host did not start"
t0="$(ticks)"
"$QVREMOTE" view 127.0.0.1:47650 --seconds "$seconds" >"$WORK/native.out"
t1="$(ticks)"
jq -r --argjson cpu "$(echo "($t1 - $t0) / $hz" | bc -l)" \
  '"native host: updates per second: \(.updates / .seconds | . * 10 | floor / 10); processor time: \($cpu / .seconds * 100 | floor)% of one core"' \
  <<<"$(event "$WORK/native.out" closed)"
