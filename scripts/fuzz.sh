#!/usr/bin/env bash
# Runs every fuzz target for SECONDS (default 10) on a copy of its seed corpus, FUZZ_JOBS targets
# at a time (default: the number of cores); any crash, leak or sanitizer report fails the run.
# Prints each target's executions and coverage. With FUZZ_GROW=1 the inputs that add coverage
# are merged (minimised) back into fuzz/corpus/<target>/, to be committed as the grown corpus.
#   scripts/fuzz.sh [BUILD_DIR] [SECONDS]
set -uo pipefail
build=${1:-build/fuzz}
seconds=${2:-10}
jobs=${FUZZ_JOBS:-$(nproc)}
grow=${FUZZ_GROW:-0}
top=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
logs="$build/fuzz-logs"
mkdir -p "$logs"

run_one() {
  local exe=$1 name corpus work status=0
  name=$(basename "$exe")
  name=${name#fuzz_}
  corpus="$top/fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null
  "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/crash-$name-" "$work" > "$logs/$name.log" 2>&1 || status=1
  local done_line runs
  done_line=$(grep -E '^#[0-9]+.*DONE' "$logs/$name.log" | tail -1)
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$logs/$name.log" | tail -1)
  if [ $status -ne 0 ]; then
    touch "$logs/$name.failed"
    echo "fuzz: $name FAILED (see $logs/$name.log)"
    grep -E 'ERROR|SUMMARY|Test unit written' "$logs/$name.log" | head -5
  else
    printf 'fuzz: %-32s %10s execs  %s\n' "$name" "${runs:-?}" "$(echo "$done_line" | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9a-zA-Z]+')"
  fi
  if [ "$grow" = 1 ] && [ $status -eq 0 ]; then
    mkdir -p "$corpus"
    "$exe" -merge=1 -rss_limit_mb=2048 -timeout=10 "$corpus" "$work" > "$logs/$name.merge.log" 2>&1
  fi
  rm -rf "$work"
  return $status
}

echo "fuzz: ${seconds}s per target, $jobs at a time"
rm -f "$logs"/*.failed
for exe in "$build"/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_one "$exe" &
done
wait
failed=("$logs"/*.failed)
[ ${#failed[@]} -eq 0 ] || { echo "fuzz: ${#failed[@]} target(s) failed"; exit 1; }
