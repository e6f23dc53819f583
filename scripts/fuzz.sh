#!/usr/bin/env bash
# Builds every libFuzzer target with the fuzz preset and runs each for SECONDS
# (default 60) on a scratch copy of its committed corpus, so new inputs found
# during the run do not land in the repository.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  mapfile -t targets < <(find build/fuzz -maxdepth 4 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
status=0
for t in "${targets[@]}"; do
  bin="$(find build/fuzz -type f -name "$t" -perm -u+x | head -n 1)"
  if [ -z "$bin" ]; then
    echo "no fuzz target named $t" >&2
    status=1
    continue
  fi
  mkdir -p "$scratch/$t"
  if [ -d "fuzz/$t" ]; then
    cp -r "fuzz/$t/." "$scratch/$t/"
  fi
  echo "== $t for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -print_final_stats=1 "$scratch/$t" 2>"$scratch/$t.log"; then
    tail -n 40 "$scratch/$t.log" >&2
    status=1
  else
    grep -E 'stat::number_of_executed_units|Done' "$scratch/$t.log" | tail -n 2
  fi
done
exit "$status"
