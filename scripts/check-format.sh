#!/usr/bin/env bash
# Fails when a C++ source differs from what .clang-format makes of it.
# Fix with: git ls-files '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
format="$(command -v clang-format-14 || command -v clang-format)"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z '*.cpp' '*.h' | xargs -0 "$format" --dry-run -Werror
else
  find app crypto devserver host mls native \( -name '*.cpp' -o -name '*.h' \) -print0 \
    | xargs -0 "$format" --dry-run -Werror
fi
