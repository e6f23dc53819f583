#!/usr/bin/env bash
# Fails when a tracked C++ file differs from clang-format's output.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cc' '*.h' '*.hpp' '*.cpp')
[ "${#files[@]}" -gt 0 ] || exit 0
clang-format --dry-run --Werror "${files[@]}"
