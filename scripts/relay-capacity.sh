#!/usr/bin/env bash
# What one qvrelay holds: for each load, a fresh relay on loopback and `qvremote relayload`
# opening that many idle and busy sessions through it. Prints one line per load: sessions, the
# bytes per second the busy ones carried, the relay's memory per session (resident memory
# above an idle relay's), its threads and its processor time.
#
#   scripts/relay-capacity.sh BUILD_DIR [SECONDS]
set -euo pipefail
BUILD="${1:?usage: relay-capacity.sh BUILD_DIR [SECONDS]}"
SECS="${2:-10}"
RELAY="$BUILD/tools/qvrelay/qvrelay"
LOAD="$BUILD/tools/qvremote/qvremote"
WORK="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$WORK"' EXIT
# Two descriptors per relayed connection on each side, four connections per session.
ulimit -n 65536
export QV_RELAY_KEY="$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"

field() { sed -n "s/.*\"$1\":\([^,}]*\).*/\1/p" | head -n 1 | tr -d '"'; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

printf '%-6s %-6s %-14s %-18s %-16s %-8s %s\n' idle busy "setup s" "relayed MB/s" "KiB per session" threads "relay CPU %"
run_load() {
  local idle="$1" busy="$2"
  "$RELAY" --listen 127.0.0.1:0 --max-connections 100000 --max-per-address 100000 \
    >"$WORK/relay.log" 2>&1 &
  local relay=$!
  for _ in $(seq 100); do grep -q '"listening"' "$WORK/relay.log" && break; sleep 0.1; done
  local addr pin base
  addr=$(field addr <"$WORK/relay.log")
  pin=$(field pin <"$WORK/relay.log")
  sleep 0.5
  base=$(rss_kib "$relay")
  "$LOAD" relayload --relay "$addr" --relay-pin "$pin" --idle "$idle" --busy "$busy" \
    --seconds "$SECS" >"$WORK/load.log" 2>&1 &
  local load=$!
  for _ in $(seq 1200); do grep -q '"open"' "$WORK/load.log" && break; sleep 0.1; done
  local t0 c0 t1 c1 rss thr
  t0=$(date +%s.%N); c0=$(cpu_ticks "$relay")
  sleep "$(awk -v s="$SECS" 'BEGIN {print s * 0.8}')"
  rss=$(rss_kib "$relay"); thr=$(threads "$relay")
  t1=$(date +%s.%N); c1=$(cpu_ticks "$relay")
  wait "$load" || true
  kill -TERM "$relay"; wait "$relay" || true
  local sessions setup bps
  sessions=$(field sessions <"$WORK/load.log")
  setup=$(grep '"open"' "$WORK/load.log" | field setup_seconds)
  bps=$(grep '"measured"' "$WORK/load.log" | field bytes_per_second)
  [ -n "$sessions" ] && [ "$sessions" -gt 0 ] || { echo "load $idle/$busy failed:"; cat "$WORK/load.log"; return 1; }
  awk -v i="$idle" -v b="$busy" -v s="$setup" -v bps="$bps" -v rss="$rss" -v base="$base" \
      -v n="$sessions" -v thr="$thr" -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" \
      -v hz="$(getconf CLK_TCK)" 'BEGIN {
    printf "%-6d %-6d %-14.2f %-18.1f %-16.1f %-8d %.0f\n", i, b, s, bps / 1e6, (rss - base) / n,
      thr, 100 * (c1 - c0) / hz / (t1 - t0) }'
}

for load in "10 0" "100 0" "500 0" "1000 0" "0 10" "0 25" "0 50" "1000 50"; do
  run_load $load
done
