#!/usr/bin/env bash
# Runs velmarth_chat.exe under Wine the way a person starts it twice, once at
# 96 and once at 144 dpi. The first start plays the scripted app of
# engine/self_test.h and writes a log; once it says "ready" (its window
# minimised), a second start must exit 0 at once and bring the first forward,
# which then closes itself.
#   run_under_wine.sh <velmarth_chat.exe> <wine prefix folder>
# Needs a display of at least 2000 by 1200 pixels (the 144 dpi window).
set -euo pipefail
program=$1
prefix=$2

if ! command -v wine >/dev/null; then
  echo "wine is missing: scripts/install-deps.sh installs it"
  exit 1
fi

export WINEPREFIX="$prefix" WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and without them the prefix is
# made without asking.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$prefix"

work=$(mktemp -d)
first=""
cleanup() {
  if [ -n "$first" ]; then kill "$first" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# run_scenario <dpi> <expected window placement "x y width height">
run_scenario() {
  local dpi=$1 placement=$2
  local log="$work/self_test_$dpi.log"
  : >"$log"
  # Also makes the prefix on the first run.
  local windows_log
  windows_log=$(wine winepath -w "$log" 2>/dev/null | tr -d '\r')
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1

  VELMARTH_HOST_SELF_TEST="$windows_log" wine "$program" >"$work/first.out" 2>&1 &
  first=$!
  for _ in $(seq 1 600); do
    grep -qx ready "$log" && break
    kill -0 "$first" 2>/dev/null || break
    sleep 0.2
  done
  if ! grep -qx ready "$log"; then
    fail "at $dpi dpi the first instance never got ready"
    cat "$log" "$work/first.out"
    return
  fi

  # With the switch too: a second start that wrongly opened a window would
  # log a second "started" and close itself after its time-out.
  local second_code first_code
  set +e
  VELMARTH_HOST_SELF_TEST="$windows_log" wine "$program" >"$work/second.out" 2>&1
  second_code=$?
  wait "$first"
  first_code=$?
  first=""
  set -e

  echo "--- $dpi dpi: log of the first instance"
  cat "$log"
  echo "--- $dpi dpi: the second start exited with $second_code, the first with $first_code"

  expect_line() {
    grep -qxF -- "$1" "$log" || fail "$dpi dpi: no line \"$1\""
  }
  [ "$second_code" -eq 0 ] || fail "$dpi dpi: the second start exited with $second_code"
  [ "$first_code" -eq 0 ] || fail "$dpi dpi: the first instance exited with $first_code"
  [ "$(grep -c '^started ' "$log")" -eq 1 ] || fail "$dpi dpi: more than one instance started an engine"
  expect_line "plugins AudioPlaybackPlugin,ConnectivityPlugin,FileDialogsPlugin,SecureStoragePlugin,RealTimeMediaPlugin,VoiceRoomPlugin"
  expect_line "placement $placement"
  expect_line "shown 1"
  expect_line "fonts reloaded"
  expect_line "after dpi change 30 40 1100 650"
  [ "$(grep -cx 'view fills 1' "$log")" -eq 2 ] || fail "$dpi dpi: the view does not fill the window"
  expect_line "minimised 1"
  expect_line "restored"
  expect_line "foreground 1"
  expect_line "stopped"
  if grep -qx timeout "$log"; then fail "$dpi dpi: the first instance was not brought forward in time"; fi

  # Each screen-guard call: success only with the affinity really applied,
  # or an error carrying the system's code (Wine refuses every affinity).
  check_guard() {
    local label=$1 affinity=$2 line
    line=$(grep -F "call $label -> " "$log" || true)
    case "$line" in
      *"-> success none; affinity $affinity") ;;
      *"-> error system_error details="[0-9]*" (SetWindowDisplayAffinity failed with system error "[0-9]*")"*) ;;
      *) fail "$dpi dpi: screen guard $label: \"$line\"" ;;
    esac
  }
  check_guard 'setProtected(true)' 1
  check_guard 'setProtected(false)' 0
  check_guard 'setProtected("true")' 0
  check_guard 'setProtected(1)' 0
  check_guard 'setProtected()' 0
  grep -qF 'call isCaptured() -> not implemented; affinity ' "$log" ||
    fail "$dpi dpi: isCaptured was not answered \"not implemented\""
}

run_scenario 96 "10 10 1280 720"
run_scenario 144 "15 15 1920 1080"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "passed"
