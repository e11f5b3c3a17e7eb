#!/usr/bin/env bash
# Takes 1200x760 screenshots of the built page with the fake host, one per screen and state.
# Usage: e2e-fixtures/screenshots.sh [out-dir]   (needs chromium; run `npm run build` first)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$here/../screenshots}"
port=4179
mkdir -p "$out"
"$here/preview.sh" "$port" >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  curl -sf "http://127.0.0.1:$port/" >/dev/null && break
  sleep 0.1
done
shots=(
  "login|"
  "home|?signedin=1"
  "home-tun|?signedin=1&conn=tun"
  "home-no-admin|?signedin=1&admin=0"
  "nodes|?signedin=1&page=nodes"
  "nodes-local|?signedin=1&conn=local&page=nodes"
  "nodes-empty|?signedin=1&empty=nodes&page=nodes"
  "account|?signedin=1&page=account"
  "store|?signedin=1&page=store"
  "store-failed|?signedin=1&page=store&fail=plans"
  "settings|?signedin=1&page=settings"
  "settings-local|?signedin=1&conn=local&page=settings"
)
for entry in "${shots[@]}"; do
  name="${entry%%|*}"
  query="${entry#*|}"
  timeout 60 chromium --headless=new --no-sandbox --disable-gpu --window-size=1200,760 \
    --virtual-time-budget=5000 --screenshot="$out/$name.png" "http://127.0.0.1:$port/$query" >/dev/null 2>&1
  echo "$out/$name.png"
done
