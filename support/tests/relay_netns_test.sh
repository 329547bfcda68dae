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

two_computers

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
relay_networks
start_relay "$QV_TESTDATA"
start_computers "$PROGRAM"
for c in a b; do
  until_ok 60 lists_other "$c" || fail "computer $c does not list the other through the relay"
done
winon a shot --class QVRemoteMain --title "Qavira Support" "$QV_SHOTS/support-relay-main.png"
connect_a_to_b relay
stop_computers
remove_networks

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
start_computers "$PROGRAM"
for c in a b; do
  until_ok 30 lists_other "$c" || fail "computer $c did not find the other on the LAN"
done
winon a shot --class QVRemoteMain --title "Qavira Support" "$QV_SHOTS/support-lan-main.png"
connect_a_to_b lan
stop_computers
say "passed: through the relay and on the LAN"
