#!/usr/bin/env bash
# Installs what is missing, checks the format of the sources and that
# ./run.sh builds only what it runs, builds everything (tests, benchmarks,
# fuzzers) with AddressSanitizer + UndefinedBehaviorSanitizer and runs every
# test under them, then the short fuzz pass. At the end it prints the minutes
# of each stage and repeats the test summary.
# `./test.sh debug` runs the plain debug build instead (faster to build).
set -euo pipefail
cd "$(dirname "$0")"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
# A sanitizer report fails the test that caused it.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
preset="${1:-asan}"
# nproc follows the CPU affinity (taskset), so a pinned run uses its own cores.
cores="$(nproc)"

stage_names=()
stage_seconds=()
stage_start=$SECONDS
ctest_log="$(mktemp)"
report() {
  local status=$?
  if [ ${#stage_names[@]} -gt 0 ]; then
    # A stage that failed has not noted its time yet.
    [ "${stage_seconds[-1]}" -ge 0 ] || stage_seconds[-1]=$((SECONDS - stage_start))
    echo
    echo "== minutes per stage"
    local i
    for i in "${!stage_names[@]}"; do
      awk -v name="${stage_names[$i]}" -v s="${stage_seconds[$i]}" 'BEGIN { printf "%-12s %6.1f\n", name, s / 60 }'
    done
    awk -v s="$SECONDS" 'BEGIN { printf "%-12s %6.1f\n", "total", s / 60 }'
  fi
  # The test summary last, where it is seen first.
  if [ -s "$ctest_log" ]; then
    echo
    echo "== tests"
    sed -n '/tests passed\|tests failed out of/,$p' "$ctest_log"
  fi
  rm -f "$ctest_log"
  exit "$status"
}
trap report EXIT

# stage <name> <command>...: runs the command and notes how long it took.
stage() {
  stage_names+=("$1")
  stage_seconds+=(-1)
  stage_start=$SECONDS
  shift
  "$@"
  stage_seconds[-1]=$((SECONDS - stage_start))
}

run_tests() {
  # One test more than cores: many of them wait on sockets and timers part of
  # the time. The slowest carry a COST, so they start first.
  ctest --preset "$preset" -j "$((cores + 1))" 2>&1 | tee "$ctest_log"
}

stage install ./scripts/install-deps.sh
stage format ./scripts/check-format.sh
stage configure cmake --preset "$preset"
stage run-targets ./scripts/check-run-targets.sh "build/$preset"
stage build cmake --build --preset "$preset" -j "$cores"
stage tests run_tests
if [ -x scripts/run-fuzzers.sh ]; then
  stage fuzz ./scripts/run-fuzzers.sh
fi
