#!/usr/bin/env bash
# LAN discovery with real broadcast: two hosts, each in a network namespace of its own, joined by
# a virtual Ethernet link, must find each other. Everything happens inside a private network and
# mount namespace, so nothing of the machine's own network changes and nothing is left behind.
#
#   scripts/netns-test.sh [PATH/TO/remotedesk_tests]     (needs root, or CAP_SYS_ADMIN and
#                                                         CAP_NET_ADMIN)
# Exit status 0 when both hosts found each other, 1 when not, 77 when namespaces are not allowed.
set -euo pipefail

tests="${1:-build/linux/remotedesk/remotedesk_tests}"
tests="$(realpath "$tests")"
[ -x "$tests" ] || { echo "netns-test: no test program at $tests" >&2; exit 1; }

if [ -z "${QV_NETNS_INNER:-}" ]; then
  if ! unshare --net --mount true 2>/dev/null; then
    echo "netns-test: this machine does not allow network namespaces; skipped" >&2
    exit 77
  fi
  exec unshare --net --mount env QV_NETNS_INNER=1 "$0" "$tests"
fi

# From here on: a private network namespace (holding the link's two ends until they move) and
# a private mount namespace (holding the named namespaces).
mkdir -p /run/netns
mount -t tmpfs qv-netns /run/netns
ip netns add qva
ip netns add qvb
ip link add name qva0 type veth peer name qvb0
ip link set qva0 netns qva
ip link set qvb0 netns qvb
for side in a:1 b:2; do
  ns="qv${side%%:*}"
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "10.77.0.${side##*:}/24" brd + dev "${ns}0"
  ip -n "$ns" link set "${ns}0" up
done

run() {  # namespace, own id, the other's id and address
  ip netns exec "$1" env QV_NETNS_ID="$2" QV_NETNS_PEER_ID="$3" QV_NETNS_PEER_ADDR="$4" \
    "$tests" --gtest_filter='DiscoveryBroadcast.*' --gtest_brief=1
}
run qva 111111111 222222222 10.77.0.2:47630 >/tmp/qv-netns-a.$$ 2>&1 &
a=$!
run qvb 222222222 111111111 10.77.0.1:47630 >/tmp/qv-netns-b.$$ 2>&1 &
b=$!
status=0
wait "$a" || status=1
wait "$b" || status=1
for f in /tmp/qv-netns-a.$$ /tmp/qv-netns-b.$$; do
  if grep -q SKIPPED "$f"; then status=1; fi
  [ "$status" = 0 ] || cat "$f"
  rm -f "$f"
done
if [ "$status" = 0 ]; then
  echo "netns-test: both hosts found each other by broadcast"
else
  echo "netns-test: FAILED" >&2
fi
exit "$status"
