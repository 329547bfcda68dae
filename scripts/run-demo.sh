#!/usr/bin/env bash
# A remote session on this computer: a host with a moving 1920 x 1080 picture and a viewer, over
# loopback TLS, for a few seconds. Prints the updates a second and the bandwidth, and writes the
# viewer's last picture to a file it names.
#
#   scripts/run-demo.sh PATH/TO/qvremote [PICTURE.jpg]
#
# The picture goes to build/demo/last-picture.jpg unless named; QV_DEMO_SECONDS sets the length
# (default 5).
set -euo pipefail

qvremote="${1:?usage: run-demo.sh PATH/TO/qvremote [PICTURE.jpg]}"
root="$(cd "$(dirname "$0")/.." && pwd)"
picture="${2:-$root/build/demo/last-picture.jpg}"
seconds="${QV_DEMO_SECONDS:-5}"
mkdir -p "$(dirname "$picture")"

work="$(mktemp -d)"
host_pid=""
cleanup() {
  if [ -n "$host_pid" ]; then
    kill "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A field of a one-line JSON event: text or number.
field() {
  sed -n "s/.*\"$2\":\"\{0,1\}\([^,\"}]*\).*/\1/p" <<<"$1"
}

"$qvremote" host --screen 1920x1080 --pattern moving --name "Demo host" --once \
  >"$work/host.log" 2>&1 &
host_pid=$!

addr=""
for _ in $(seq 100); do
  addr="$(field "$(grep -m1 '"event":"listening"' "$work/host.log" || true)" addr)"
  [ -n "$addr" ] && break
  if ! kill -0 "$host_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$addr" ]; then
  echo "run-demo: the host did not start:" >&2
  cat "$work/host.log" >&2
  exit 1
fi

echo "Host listening on $addr (TLS 1.3, moving 1920 x 1080 picture); viewing for $seconds seconds..."
set +e
"$qvremote" view "$addr" --name "Demo viewer" --seconds "$seconds" --snapshot "$picture" \
  >"$work/view.log" 2>&1
status=$?
set -e

closed="$(grep -m1 '"event":"closed"' "$work/view.log" || true)"
if [ "$status" -ne 0 ] || [ -z "$closed" ]; then
  echo "run-demo: the viewer failed:" >&2
  cat "$work/view.log" >&2
  exit 1
fi

updates="$(field "$closed" updates)"
bytes="$(field "$closed" bytes)"
took="$(field "$closed" seconds)"
awk -v u="$updates" -v b="$bytes" -v s="$took" 'BEGIN {
  printf "Updates:   %d in %.1f s = %.1f updates per second\n", u, s, u / s
  printf "Bandwidth: %.1f MB in %.1f s = %.2f MB/s (%.1f Mbit/s)\n", b / 1e6, s, b / s / 1e6, b * 8 / s / 1e6
}'
echo "Last picture: $picture"
