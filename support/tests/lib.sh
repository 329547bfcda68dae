# Helpers of the Support program's tests (sourced). Expects QV_BIN, QV_NATIVE, QV_SHOTS, QV_QVWIN,
# QV_WINE and a DISPLAY and WINEPREFIX set for Wine (./qv test sets them).

QVREMOTE="$QV_NATIVE/tools/qvremote/qvremote"
QVRELAY="$QV_NATIVE/tools/qvrelay/qvrelay"
SUPPORT="$QV_BIN/Qavira-Support.exe"
mkdir -p "$QV_SHOTS"
WORK="$(mktemp -d /tmp/qv-support-test.XXXXXX)"
PIDS=()
EXTRA_CLEANUP=""

say() { printf '[%s] %s\n' "$(date +%T)" "$*"; }
fail() {
  say "FAILED: $*"
  exit 1
}

# Every process the test started ends with it, and its files go.
cleanup() {
  local pid
  if [ -n "$EXTRA_CLEANUP" ]; then "$EXTRA_CLEANUP"; fi
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Starts a program in the background, remembering it for the cleanup; its pid is in $!. A
# Windows program started through $QV_WINE keeps that pid, so killing it ends the program.
bg() {
  "$@" &
  PIDS+=("$!")
}

win() { "$QV_WINE" "$QV_QVWIN" "$@"; }

# Wine's own services start with the first program of a prefix and outlive it, holding its
# output open: started here with no output of ours, they cannot keep a test's pipe from ending.
"$QV_WINE" cmd /c exit </dev/null >/dev/null 2>&1 || true

# Polls a command until it succeeds, for at most $1 seconds.
until_ok() {
  local limit="$1" start=$SECONDS
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS - start < limit)) || return 1
    sleep 0.2
  done
}

# The first JSON line of a file whose "event" is $2 (and, optionally, whose text has $3).
event() {
  grep -F "\"event\":\"$2\"" "$1" | grep -F -- "${3:-}" | head -n 1
}
has_event() { [ -n "$(event "$@")" ]; }

# Waits for a process to end on its own within $2 seconds; its exit status is returned.
wait_exit() {
  local pid="$1" limit="$2" start=$SECONDS
  while kill -0 "$pid" 2>/dev/null; do
    if ((SECONDS - start >= limit)); then
      say "process $pid still runs after $limit s"
      return 124
    fi
    sleep 0.2
  done
  wait "$pid"
}

# A Windows path of this prefix as a Unix path.
unix_path() { "$QV_WINE" winepath -u "$1" 2>/dev/null | tr -d '\r'; }
win_env() { "$QV_WINE" cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
