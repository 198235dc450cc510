#!/usr/bin/env bash
# Starts and stops the OAuth2 and MCP servers of the tests on loopback.
#   peers.sh start DIR   installs the pinned packages once, starts every peer, writes DIR/env
#                        with their URLs (KESTRO_TEST_OAUTH2_MOCK_URL, KESTRO_TEST_OIDC_URL,
#                        KESTRO_TEST_MCP_URL)
#   peers.sh stop DIR    stops the peers started with DIR
# Without node the peers are skipped and the tests that need them skip too.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cmd=${1:?start or stop}
dir=${2:?state directory}

start_peer() {  # name script variable
  local name=$1 script=$2 variable=$3 port=""
  node "$here/$script" >"$dir/$name.out" 2>"$dir/$name.log" &
  echo $! >"$dir/$name.pid"
  for _ in $(seq 1 100); do
    port=$(head -n1 "$dir/$name.out" 2>/dev/null || true)
    [ -n "$port" ] && break
    kill -0 "$(cat "$dir/$name.pid")" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "peers: $name did not start:" >&2
    cat "$dir/$name.log" >&2
    return 1
  fi
  echo "$variable=http://127.0.0.1:$port" >>"$dir/env"
}

case $cmd in
start)
  mkdir -p "$dir"
  : >"$dir/env"
  command -v node >/dev/null && command -v npm >/dev/null || exit 0
  # npm ci only when the installed tree is not the one the lock file names.
  if ! cmp -s "$here/package-lock.json" "$here/node_modules/.package-lock.json.installed" 2>/dev/null; then
    (cd "$here" && npm ci --prefer-offline --no-audit --no-fund >/dev/null)
    cp "$here/package-lock.json" "$here/node_modules/.package-lock.json.installed"
  fi
  start_peer oauth2-mock oauth2-mock.mjs KESTRO_TEST_OAUTH2_MOCK_URL
  start_peer oidc oidc.mjs KESTRO_TEST_OIDC_URL
  start_peer mcp mcp-server.mjs KESTRO_TEST_MCP_URL
  ;;
stop)
  for pidfile in "$dir"/*.pid; do
    [ -f "$pidfile" ] || continue
    kill "$(cat "$pidfile")" 2>/dev/null || true
    rm -f "$pidfile"
  done
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
