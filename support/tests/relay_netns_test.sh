#!/usr/bin/env bash
# Two computers, each a network namespace with its own Wine prefix and display, running the test
# build of Qavira-Support.exe (its built-in relay is the test relay of relay/):
#   - through the relay: the two sit on different networks joined by a router that also runs
#     qvrelay; each lists the other, and one reaches the other by its nine-digit address;
#   - on the LAN: the two sit on one network without a relay; each finds the other by discovery,
#     and one reaches the other by address, directly.
# Needs root (or CAP_SYS_ADMIN and CAP_NET_ADMIN); exit status 77 where namespaces are not
# allowed. Expects QV_BIN, QV_NATIVE, QV_SHOTS, QV_QVWIN, QV_WINE, QV_RELAYBUILD, QV_TESTDATA and
# QV_WINEPREFIX (a prefix to copy from).
set -euo pipefail
self="$(realpath "$0")"
cd "$(dirname "$self")"

if [ -z "${QV_NETNS_INNER:-}" ]; then
  if ! unshare --net --mount true 2>/dev/null; then
    echo "support netns test: this machine does not allow network namespaces; skipped" >&2
    exit 77
  fi
  exec unshare --net --mount env QV_NETNS_INNER=1 bash "$self" "$@"
fi

source ./lib.sh
mkdir -p /run/netns
mount -t tmpfs qv-support-netns /run/netns
PROGRAM="$QV_RELAYBUILD"

# The two computers: a namespace, a prefix, a display each.
declare -A DISPLAYNO NAME=([a]=Alice [b]=Bob) ID=([a]=111222333 [b]=444555666)
n=170
for c in a b; do
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  DISPLAYNO[$c]=$n
  n=$((n + 1))
done
# Wine servers of the copied prefixes end with the test.
kill_wineservers() {
  local p
  for p in "$WORK"/prefix-*; do
    [ -d "$p" ] && WINEPREFIX="$p" wineserver -k 2>/dev/null || true
  done
}
EXTRA_CLEANUP=kill_wineservers
for c in a b; do
  prefix="$WORK/prefix-$c"
  say "copying the Wine prefix for computer $c"
  cp -a "$QV_WINEPREFIX" "$prefix"
done

# Runs a command on computer $1 with its prefix and display.
on() {
  local c="$1"
  shift
  ip netns exec "qv$c" env DISPLAY=":${DISPLAYNO[$c]}" QV_WINEPREFIX="$WORK/prefix-$c" \
    WINEPREFIX="$WORK/prefix-$c" "$@"
}
# The same in the background, remembered for the cleanup; its pid is in $!.
bg_on() {
  local c="$1"
  shift
  ip netns exec "qv$c" env DISPLAY=":${DISPLAYNO[$c]}" QV_WINEPREFIX="$WORK/prefix-$c" \
    WINEPREFIX="$WORK/prefix-$c" "$@" &
  PIDS+=("$!")
}
winon() {
  local c="$1"
  shift
  on "$c" "$QV_WINE" "$QV_QVWIN" "$@"
}
list_count() { winon "$1" send --class QVRemoteMain --title "Qavira Support" --id 101 0x18B 0 0; }

# The settings of each computer: a known name and address.
seed_settings() {
  local c="$1" appdata
  appdata="$(on "$c" "$QV_WINE" cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')"
  appdata="$(on "$c" "$QV_WINE" winepath -u "$appdata" 2>/dev/null | tr -d '\r')"
  mkdir -p "$appdata/Qavira Support"
  printf '{"name":"%s","id":"%s"}' "${NAME[$c]}" "${ID[$c]}" >"$appdata/Qavira Support/settings.json"
}

start_computers() {
  local c
  for c in a b; do
    bg_on "$c" Xvfb ":${DISPLAYNO[$c]}" -screen 0 1280x800x24 -nolisten tcp
    until_ok 10 test -e "/tmp/.X11-unix/X${DISPLAYNO[$c]}" || fail "no display for $c"
    seed_settings "$c"
    bg_on "$c" "$QV_WINE" "$PROGRAM"
    eval "PROG_$c=\$!"
  done
  for c in a b; do
    winon "$c" find --class QVRemoteMain --title "Qavira Support" --timeout 60 >/dev/null ||
      fail "no main window on $c"
  done
}

stop_computers() {
  local c pid
  for c in a b; do
    winon "$c" post --class QVRemoteMain --title "Qavira Support" 0x10 0 0 || true
    pid="$(eval echo "\$PROG_$c")"
    wait_exit "$pid" 30 || fail "the program on $c did not end"
    on "$c" wineserver -k 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  PIDS=()
}

# A connects to B by B's address; B's user says yes; A's viewer shows B's screen.
connect_a_to_b() {
  local how="$1"
  winon a settext --class QVRemoteMain --title "Qavira Support" --id 103 "${ID[b]}"
  winon a press --class QVRemoteMain --title "Qavira Support" --id 1
  winon b press --class "#32770" --title "Qavira Support" --text-has "Connection request: Alice" \
    --timeout 40 --id 6 || fail "$how: no question on B"
  winon a find --class QVRemoteViewer --title-has Bob --timeout 30 >/dev/null ||
    fail "$how: no viewer on A"
  winon b find --class QVRemoteBanner --timeout 15 >/dev/null || fail "$how: no banner on B"
  sleep 1
  winon a shot --class QVRemoteViewer --title-has Bob "$QV_SHOTS/support-$how-viewer.png"
  winon a press --class QVRemoteViewer --title-has Bob --id 401
  winon b gone --class QVRemoteBanner --timeout 15 || fail "$how: the banner stayed on B"
}

# ---- through the relay ----------------------------------------------------------------------
say "through the relay"
ip netns add qva
ip netns add qvb
ip netns add qvr
ip link add qva0 type veth peer name ra0
ip link add qvb0 type veth peer name rb0
ip link set qva0 netns qva
ip link set qvb0 netns qvb
ip link set ra0 netns qvr
ip link set rb0 netns qvr
for ns in qva qvb qvr; do ip -n "$ns" link set lo up; done
ip -n qvr addr add 10.77.1.1/24 dev ra0
ip -n qvr addr add 10.77.2.1/24 dev rb0
ip -n qvr link set ra0 up
ip -n qvr link set rb0 up
ip netns exec qvr sysctl -qw net.ipv4.ip_forward=1
ip -n qva addr add 10.77.1.2/24 dev qva0
ip -n qvb addr add 10.77.2.2/24 dev qvb0
ip -n qva link set qva0 up
ip -n qvb link set qvb0 up
ip -n qva route add default via 10.77.1.1
ip -n qvb route add default via 10.77.2.1

bg ip netns exec qvr "$QVRELAY" --listen 10.77.1.1:443 --cert "$QV_TESTDATA/relay/cert.pem" \
  --cert-key "$QV_TESTDATA/relay/key.pem" --relay-key-file "$QV_TESTDATA/relay/relay-key.txt" \
  >"$WORK/relay.out"
until_ok 10 has_event "$WORK/relay.out" listening || fail "the relay did not start"
grep -q ceb4a08d4e91e563f87bbe5c8e3300c7e5273de6de4d9254ad520be2d1216444 "$WORK/relay.out" ||
  fail "the relay's certificate is not the one the test build pins"
start_computers
for c in a b; do
  until_ok 60 sh -c "[ \"\$(ip netns exec qv$c env DISPLAY=:${DISPLAYNO[$c]} QV_WINEPREFIX=$WORK/prefix-$c '$QV_WINE' '$QV_QVWIN' send --class QVRemoteMain --title 'Qavira Support' --id 101 0x18B 0 0)\" = 1 ]" ||
    fail "computer $c does not list the other through the relay"
done
winon a shot --class QVRemoteMain --title "Qavira Support" "$QV_SHOTS/support-relay-main.png"
connect_a_to_b relay
stop_computers
ip netns del qva
ip netns del qvb
ip netns del qvr

# ---- on the LAN, no relay --------------------------------------------------------------------
say "on the LAN"
ip netns add qva
ip netns add qvb
ip link add qva0 type veth peer name qvb0
ip link set qva0 netns qva
ip link set qvb0 netns qvb
ip -n qva link set lo up
ip -n qvb link set lo up
ip -n qva addr add 10.77.1.2/24 brd + dev qva0
ip -n qvb addr add 10.77.1.3/24 brd + dev qvb0
ip -n qva link set qva0 up
ip -n qvb link set qvb0 up
start_computers
for c in a b; do
  until_ok 30 sh -c "[ \"\$(ip netns exec qv$c env DISPLAY=:${DISPLAYNO[$c]} QV_WINEPREFIX=$WORK/prefix-$c '$QV_WINE' '$QV_QVWIN' send --class QVRemoteMain --title 'Qavira Support' --id 101 0x18B 0 0)\" = 1 ]" ||
    fail "computer $c did not find the other on the LAN"
done
winon a shot --class QVRemoteMain --title "Qavira Support" "$QV_SHOTS/support-lan-main.png"
connect_a_to_b lan
stop_computers
say "passed: through the relay and on the LAN"
