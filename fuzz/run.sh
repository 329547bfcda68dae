#!/usr/bin/env bash
# Runs the built libFuzzer targets, building nothing.
#   fuzz/run.sh [SECONDS] [--runs N] [--keep-seeds] [TARGET...]
#     SECONDS       how long each target runs (default 30)
#     --runs N      run each target for N executions instead, however long that takes
#     --keep-seeds  afterwards, add to fuzz/seeds/NAME the inputs of the grown corpus, up to
#                   4 KiB each, that reach code the seeds do not (a libFuzzer -merge=1)
#     TARGET...     only these targets (read_msg, hello, ...); all of them by default
# A long campaign, one target after the other, on a machine shared with others:
#   nice -n 10 fuzz/run.sh --runs 1000000
# Build them first:  cmake --preset fuzz -DQV_DEPS_PREFIX=$(./scripts/deps.sh | tail -1)
#                    cmake --build --preset fuzz
# Each target keeps its corpus in build/fuzz/corpus/NAME (started from fuzz/seeds/NAME), its log
# in build/fuzz/NAME.log, and writes what makes it fail to build/fuzz/artifacts/NAME/. Prints
# per target its executions, executions per second and corpus size. Exits non-zero when a
# target fails.
set -uo pipefail
cd "$(dirname "$0")/.."
BIN=build/fuzz/fuzz
SEED_MAX_BYTES=4096

seconds=30
runs=""
keep_seeds=0
names=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="${2:?--runs needs a number}"; shift 2 ;;
    --runs=*) runs="${1#--runs=}"; shift ;;
    --keep-seeds) keep_seeds=1; shift ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *)
      if [[ "$1" =~ ^[0-9]+$ ]] && [ ${#names[@]} -eq 0 ]; then seconds="$1"; else names+=("$1"); fi
      shift
      ;;
  esac
done
if [ -n "$runs" ] && ! [[ "$runs" =~ ^[0-9]+$ ]]; then
  echo "--runs needs a number, not $runs" >&2
  exit 2
fi

targets=()
if [ ${#names[@]} -eq 0 ]; then
  for t in "$BIN"/fuzz_*; do
    [ -f "$t" ] && [ -x "$t" ] && targets+=("$t")
  done
else
  for n in "${names[@]}"; do
    if [ ! -x "$BIN/fuzz_$n" ]; then
      echo "no fuzz target $n in $BIN" >&2
      exit 2
    fi
    targets+=("$BIN/fuzz_$n")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $BIN: build the fuzz preset first" >&2
  exit 2
fi

if [ -n "$runs" ]; then
  budget=(-runs="$runs")
  what="$runs executions"
else
  budget=(-max_total_time="$seconds")
  what="${seconds}s"
fi

# "name: executions, per second, corpus" from a target's final statistics and last status line.
report() {
  local name="$1" log="$2" execs rate corpus
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)"
  corpus="$(grep -oE 'corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -n 1 | sed 's/corp: //')"
  printf '%s: %s executions, %s per second, corpus %s\n' \
    "$name" "${execs:-?}" "${rate:-?}" "${corpus:-?} (inputs/bytes)"
}

# Adds to the seeds the small inputs of the corpus that reach code the seeds do not. libFuzzer
# names what it writes by its SHA-1, which is kept out of the seeds folder (.gitignore), so the
# new seeds are renamed "grown-" and the first 16 digits.
keep_grown() {
  local t="$1" name="$2" small
  small="$(mktemp -d)"
  find "build/fuzz/corpus/$name" -type f -size -"$((SEED_MAX_BYTES + 1))"c -exec cp {} "$small/" \;
  mkdir -p "fuzz/seeds/$name"
  "$t" -merge=1 -max_len="$SEED_MAX_BYTES" "fuzz/seeds/$name" "$small" \
    >"build/fuzz/$name.merge.log" 2>&1 || { rm -rf "$small"; return 1; }
  rm -rf "$small"
  local added=0 f base
  for f in "fuzz/seeds/$name"/*; do
    base="$(basename "$f")"
    if [[ "$base" =~ ^[0-9a-f]{40}$ ]]; then
      mv "$f" "fuzz/seeds/$name/grown-${base:0:16}"
      added=$((added + 1))
    fi
  done
  echo "$name: $added seeds added to fuzz/seeds/$name"
}

failed=()
for t in "${targets[@]}"; do
  name="$(basename "$t")"
  name="${name#fuzz_}"
  corpus="build/fuzz/corpus/$name"
  artifacts="build/fuzz/artifacts/$name"
  log="build/fuzz/$name.log"
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds+=("fuzz/seeds/$name")
  echo "==> $name for $what"
  if "$t" "${budget[@]}" -timeout=20 -rss_limit_mb=2560 -max_len=65536 -print_final_stats=1 \
       -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    report "$name" "$log"
    if [ "$keep_seeds" = 1 ] && ! keep_grown "$t" "$name"; then
      echo "$name: merging into the seeds failed; see build/fuzz/$name.merge.log" >&2
      failed+=("$name")
    fi
  else
    echo "$name FAILED; see $log and $artifacts/" >&2
    tail -n 30 "$log" >&2
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
echo "all fuzz targets ran $what without a failure"
