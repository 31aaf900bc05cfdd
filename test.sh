#!/usr/bin/env bash
# Installs what is missing, checks the format of the sources and that
# ./run.sh builds only what it runs, builds everything (tests, benchmarks,
# fuzzers) with AddressSanitizer + UndefinedBehaviorSanitizer and runs every
# test under them, then the short fuzz pass.
# `./test.sh debug` runs the plain debug build instead (faster to build).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
./scripts/check-format.sh
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
# A sanitizer report fails the test that caused it.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
preset="${1:-asan}"
jobs="$(nproc)"
cmake --preset "$preset"
./scripts/check-run-targets.sh "build/$preset"
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"
if [ -x scripts/run-fuzzers.sh ]; then
  ./scripts/run-fuzzers.sh
fi
