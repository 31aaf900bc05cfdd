#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts what the
# project can run: the local chat service, and the client against it.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"

bin=build/release
data="${XDG_DATA_HOME:-$HOME/.local/share}/velmarth-devserver"
mkdir -p "$data"

if [ ! -x "$bin/devserver/velmarth_devserver" ]; then
  echo "run.sh: nothing runnable has been built yet"
  exit 0
fi

"$bin/devserver/velmarth_devserver" --port 8471 --state "$data/state.json" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT

if [ -x "$bin/host/velmarth_chat" ]; then
  "$bin/host/velmarth_chat"
else
  wait $server
fi
