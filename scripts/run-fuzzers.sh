#!/usr/bin/env bash
# Builds the libFuzzer targets with the fuzz preset (clang) and runs each for
# a short fixed number of inputs. A crash, leak or sanitizer report fails.
# Usage: scripts/run-fuzzers.sh [runs per target]   (FUZZ_RUNS works too)
# The seed is fixed so that a run is repeatable; FUZZ_SEED picks another.
set -euo pipefail
cd "$(dirname "$0")/.."

# Fuzz targets; add new ones here.
targets=(mls_fuzz_message mls_fuzz_state native_fuzz_dispatch native_fuzz_device_state_import native_fuzz_vault_open native_fuzz_group_messages
  devserver_fuzz_http_request devserver_fuzz_ws_auth devserver_fuzz_bodies devserver_fuzz_relay_messages app_fuzz_records
  app_fuzz_secret_json)

runs="${1:-${FUZZ_RUNS:-20000}}"
build=build/fuzz

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Seeds: every MLSMessage of the official messages vectors.
seed_mls_messages() {
  local dir="$1" vectors="../shared/mls-test-vectors/messages.json"
  mkdir -p "$dir"
  [ -f "$vectors" ] && command -v python3 >/dev/null || return 0
  python3 - "$vectors" "$dir" <<'PY'
import json, sys, os
vectors, out = sys.argv[1], sys.argv[2]
keys = ["mls_welcome", "mls_group_info", "mls_key_package", "public_message_application",
        "public_message_proposal", "public_message_commit", "private_message"]
for i, case in enumerate(json.load(open(vectors))[:40]):
    for k in keys:
        with open(os.path.join(out, f"{i}-{k}"), "wb") as f:
            f.write(bytes.fromhex(case[k]))
PY
}

# Seeds: a few well-formed requests, auth frames and bodies of the service.
seed_devserver() {
  local dir="$1" target="$2"
  mkdir -p "$dir"
  case "$target" in
    devserver_fuzz_http_request)
      printf 'GET /release.json HTTP/1.1\r\nHost: x\r\n\r\n' >"$dir/get"
      printf 'POST /api/auth/login HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n' >"$dir/pipelined"
      printf 'GET /api/ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n' >"$dir/upgrade"
      printf 'GET /media HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n' >"$dir/relay" ;;
    devserver_fuzz_ws_auth)
      printf '{"type":"auth","token":"abc","app_version":"1.04"}' >"$dir/auth" ;;
    devserver_fuzz_relay_messages)
      printf '{"type":"join","token":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1L2QifQ.AAAA"}' >"$dir/join"
      printf '{"type":"publish","track":1,"kind":"audio","source":"microphone"}' >"$dir/publish"
      printf '{"type":"mute","track":1,"muted":true}' >"$dir/mute"
      printf 'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1L2QiLCJuYW1lIjoiYSIsIm5iZiI6MCwiZXhwIjo5OTk5LCJ2aWRlbyI6eyJyb29tIjoiciJ9fQ.c2ln' >"$dir/token" ;;
    devserver_fuzz_bodies)
      printf '\x00{"name":"Guild"}' >"$dir/server"
      printf '\x10{"epoch":0,"channel_id":"channel00000000000000000a","data":"AAAA"}' >"$dir/message"
      printf '\x12{"epoch":0,"commit":"AAEAAhlzZXJ2ZXIwMDAwMDAwMDAwMDAwMDAwMDBhAAAAAAAAAAA=","added_device_ids":[],"removed_device_ids":[]}' >"$dir/commit" ;;
  esac
}

# Seeds: one reply of the service per record type (the first byte picks the
# reader), a stored message, a log payload and a presence blob.
seed_app_records() {
  local dir="$1"
  mkdir -p "$dir"
  printf '\x00{"id":"u1","username":"ana","is_global_admin":false}' >"$dir/user"
  printf '\x04{"id":"s1","name":"Guild","owner_id":"u1","channels":[{"id":"c1","server_id":"s1","name":"general","kind":"text","position":0}],"categories":[]}' >"$dir/server"
  printf '\x05{"user_id":"u1","username":"ana","role":"owner"}' >"$dir/member"
  printf '\x08{"playing":{"title":"t","url":"u","length":"3:10","requested_by":"ana"},"queue":[]}' >"$dir/music"
  printf '\x0e{"id":"m1","channel_id":"c1","author_id":"u1","author_username":"ana","content":"hi","created_at":"2026-01-01T00:00:00.000Z","seq":1,"edited":false}' >"$dir/message"
  printf '\xe0{"type":"edit","channel_id":"channel00000000000000000a","target":3,"text":"hi"}' >"$dir/payload"
  printf '\xf0{"game":"Chess","since":"2026-12-15T01:02:03.000Z"}' >"$dir/presence"
}

# Seeds: a vault state and the corners where the two readers once differed.
seed_secret_json() {
  local dir="$1"
  mkdir -p "$dir"
  printf '{"version":1,"device_id":"d-1","device_state":"QUJD","servers":{"s1":{"cursor":7,"messages":[{"id":"e2ee-s1-7","content":"caf\xc3\xa9 \\u20ac","seq":7,"edited":false}]}},"parked":{}}' >"$dir/state"
  printf '\xef\xbb\xbf[1,-2.5e3,true,null,"x"]' >"$dir/bom"
  printf '[1\x00]' >"$dir/nul-in-array"
  printf '{"a":[]}\x00rest' >"$dir/nul-after"
  printf '[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]' >"$dir/nested"
}

# run_target <target>: one target on its own corpus; its output and exit
# status go to $work/<target>.log and .status. Each target writes its
# failing inputs under a prefix of its own.
run_target() {
  local target=$1 corpus="$work/$1" binary status=0
  case "$target" in
    mls_fuzz_message) seed_mls_messages "$corpus" ;;
    devserver_fuzz_*) seed_devserver "$corpus" "$target" ;;
    app_fuzz_records) seed_app_records "$corpus" ;;
    app_fuzz_secret_json) seed_secret_json "$corpus" ;;
    *) mkdir -p "$corpus" ;;
  esac
  binary="$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)"
  mkdir -p "$work/artifacts-$target"
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$binary" -runs="$runs" -seed="${FUZZ_SEED:-1}" -max_len=8192 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$work/artifacts-$target/" "$corpus" >"$work/$target.log" 2>&1 || status=$?
  echo "$status" >"$work/$target.status"
}

# The targets share the cores, the slowest started first so that it does
# not finish alone at the end.
slowest_first=(devserver_fuzz_bodies mls_fuzz_state native_fuzz_group_messages)
order=("${slowest_first[@]}")
for target in "${targets[@]}"; do
  case " ${slowest_first[*]} " in *" $target "*) ;; *) order+=("$target") ;; esac
done
jobs="$(nproc)"
for target in "${order[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$target" &
done
wait

failed=0
for target in "${targets[@]}"; do
  echo "== $target: $runs runs"
  status="$(cat "$work/$target.status" 2>/dev/null || echo 1)"
  tail -n 2 "$work/$target.log"
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$work/$target.log" >&2
    echo "$target failed (exit $status); failing inputs copied to $PWD" >&2
    cp "$work/artifacts-$target"/* . 2>/dev/null || true
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "fuzzers passed"
