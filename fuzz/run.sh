#!/usr/bin/env bash
# Runs every built libFuzzer target for SECONDS each (default 30), building nothing.
# Build them first:  cmake --preset fuzz -DQV_DEPS_PREFIX=$(./scripts/deps.sh | tail -1)
#                    cmake --build --preset fuzz
# Each target keeps its corpus in build/fuzz/corpus/NAME (started from fuzz/seeds/NAME) and
# writes what makes it fail to build/fuzz/artifacts/NAME/. Exits non-zero when a target fails.
set -uo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH="${1:-30}"
BIN=build/fuzz/fuzz

targets=()
for t in "$BIN"/fuzz_*; do
  [ -f "$t" ] && [ -x "$t" ] && targets+=("$t")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $BIN: build the fuzz preset first" >&2
  exit 2
fi

failed=()
for t in "${targets[@]}"; do
  name="$(basename "$t")"
  name="${name#fuzz_}"
  corpus="build/fuzz/corpus/$name"
  artifacts="build/fuzz/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds+=("fuzz/seeds/$name")
  echo "==> $name for ${SECONDS_EACH}s"
  if "$t" -max_total_time="$SECONDS_EACH" -timeout=20 -rss_limit_mb=2560 -max_len=65536 \
       -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}" \
       >"build/fuzz/$name.log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "build/fuzz/$name.log" | tail -n 2
  else
    echo "$name FAILED; see build/fuzz/$name.log and $artifacts/" >&2
    tail -n 30 "build/fuzz/$name.log" >&2
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
echo "all fuzz targets ran ${SECONDS_EACH}s without a failure"
