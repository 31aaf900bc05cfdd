#!/usr/bin/env bash
# Checks that ./run.sh builds only what it runs (the programs it starts and
# the library the client loads at run time), so that a first start does not
# wait for tests, benchmarks and fuzzers, and that each of them is a target
# of the build. Argument: a configured build folder (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build/release}"
# Loaded by the client at start-up rather than started by run.sh.
loaded=(velmarth_core)

fail() {
  echo "check-run-targets: $*" >&2
  exit 1
}

mapfile -t steps < <(grep -E '^[^#]*cmake --build' run.sh)
[ "${#steps[@]}" -eq 1 ] || fail "run.sh should have one build step, it has ${#steps[@]}"
step="${steps[0]}"
[[ "$step" == *"--target "* ]] || fail "run.sh's build step names no target, so it builds them all"
named=()
read -r -a words <<<"${step#*--target }"
for word in "${words[@]}"; do
  [[ "$word" == -* ]] && break
  named+=("$word")
done

# The programs run.sh starts out of the build folder ("$bin/...").
mapfile -t started < <(grep -oE '"\$bin/[^"]+"' run.sh | sed -E 's#.*/([^/"]+)"$#\1#')
[ "${#started[@]}" -gt 0 ] || fail "run.sh starts no program of the build"
want="$(printf '%s\n' "${started[@]}" "${loaded[@]}" | sort -u | tr '\n' ' ')"
have="$(printf '%s\n' "${named[@]}" | sort -u | tr '\n' ' ')"
[ "$want" = "$have" ] || fail "run.sh builds [ ${have}] but runs [ ${want}]"

targets="$(cmake --build "$build_dir" --target help)" || fail "can't list the targets of $build_dir"
for target in "${named[@]}"; do
  grep -qE "^(\.\.\. )?${target}(:| |\$)" <<<"$targets" || fail "$target is not a target of $build_dir"
done
echo "check-run-targets: run.sh builds ${have}and nothing else"
