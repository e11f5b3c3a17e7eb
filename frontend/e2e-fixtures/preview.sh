#!/usr/bin/env bash
# Serves the built page with the fake host on 127.0.0.1 (default port 4173) for a look in a browser.
# Usage: e2e-fixtures/preview.sh [port]   (run `npm run build` first)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dist="$here/../dist"
port="${1:-4173}"
[[ -f "$dist/index.html" ]] || { echo "no build: run npm run build first" >&2; exit 1; }
root="$(mktemp -d)"
server=""
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 143' INT TERM
cp -r "$dist/." "$root/"
cp "$here/fake-bridge.js" "$root/"
sed -i 's#<script type="module"#<script src="/fake-bridge.js"></script>\n    <script type="module"#' "$root/index.html"
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$root" &
server=$!
wait "$server"
