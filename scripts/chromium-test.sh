#!/usr/bin/env bash
# The Messenger's page scripts in headless Chromium against the test site.
#   scripts/chromium-test.sh NATIVE_BUILD_FOLDER
# Installs what it needs when missing: Debian's chromium (apt) and playwright-core (npm, into
# the cache; never a browser download). Exit 0 when every check passed.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$1"
CACHE="${QV_CACHE:-$HOME/.cache/qavira}"
PLAYWRIGHT_VERSION=1.66.0
NODE_DIR="$CACHE/node-playwright-$PLAYWRIGHT_VERSION"
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# Only what is missing: a node from elsewhere may come with its own npm, which Debian's npm
# conflicts with.
missing=()
[ -x /usr/bin/chromium ] || missing+=(chromium)
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null ||
    { as_root apt-get update -qq && as_root apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; }
fi
if [ ! -f "$NODE_DIR/node_modules/playwright-core/package.json" ]; then
  mkdir -p "$NODE_DIR"
  (cd "$NODE_DIR" && npm install --no-audit --no-fund --ignore-scripts --prefix . \
    "playwright-core@$PLAYWRIGHT_VERSION" >/dev/null)
fi

WORK="$(mktemp -d)"
SITE_PID=""
cleanup() {
  if [ -n "$SITE_PID" ]; then kill "$SITE_PID" 2>/dev/null || true; wait "$SITE_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

"$BUILD/messenger/page_scripts_dump" >"$WORK/scripts.json"
pages="$ROOT/messenger/tests/chromium/pages"
serve=()
for f in "$pages"/*.html; do serve+=(--serve "/$(basename "$f")=$f"); done
"$BUILD/tools/testsite/qv-testsite" --ca-out "$WORK/site-ca.pem" "${serve[@]}" >"$WORK/site.out" 2>&1 &
SITE_PID=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$WORK/site.out")"
  [ -n "$port" ] && break
  kill -0 "$SITE_PID" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "the test site did not start:" >&2
  cat "$WORK/site.out" >&2
  exit 1
fi

tests="$ROOT/messenger/tests/chromium"
QV_PAGE_SCRIPTS="$WORK/scripts.json" QV_SITE_PORT="$port" QV_SITE_CA="$WORK/site-ca.pem" \
  QV_SIGNIN_DRIVER="$BUILD/messenger/signin_driver" \
  QV_PLAYWRIGHT="$NODE_DIR/node_modules/playwright-core" QV_CHROMIUM=/usr/bin/chromium \
  node --test --test-reporter=spec "$tests/page_scripts.test.mjs" "$tests/signin.test.mjs"
