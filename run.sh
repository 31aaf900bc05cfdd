#!/usr/bin/env bash
# Installs what is missing, builds the client, its library and the local chat
# service (release preset), starts the service and then the client against
# it. The service stops when the client exits; without a display only the
# service runs, until interrupted.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake --preset release
# Only what runs: the client, the library it loads and the service. Tests,
# benchmarks and fuzzers are ./test.sh's.
cmake --build --preset release -j "$(nproc)" --target velmarth_chat velmarth_core velmarth_devserver

bin=build/release
port=8471
origin="http://127.0.0.1:$port"
data="${XDG_DATA_HOME:-$HOME/.local/share}/velmarth-devserver"
mkdir -p "$data"

"$bin/devserver/velmarth_devserver" --port "$port" --state "$data/state.json" &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT

# The client starts once the service listens.
for _ in $(seq 100); do
  if ! kill -0 "$server" 2>/dev/null; then
    echo "run.sh: the chat service did not start (is port $port in use?)" >&2
    exit 1
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    break
  fi
  sleep 0.1
done

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display; the chat service keeps running on $origin until interrupted (Ctrl+C)"
  wait "$server"
  exit $?
fi

# The client reaches the service this script started, whatever origin the
# build has compiled in.
status=0
VELMARTH_WEB_APP_URL="$origin" "$bin/host/velmarth_chat" || status=$?
exit "$status"
