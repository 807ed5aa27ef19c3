#!/usr/bin/env bash
# Runs every fuzz target for a few seconds on its seed corpus; any crash fails the run.
set -euo pipefail
build=${1:-build/fuzz}
seconds=${2:-10}
top=$(cd "$(dirname "$0")/.." && pwd)
status=0
shopt -s nullglob
for exe in "$build"/fuzz/fuzz_*; do
  name=$(basename "$exe")
  name=${name#fuzz_}
  corpus="$top/fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "fuzz: $name for ${seconds}s"
  if ! "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
       -artifact_prefix="$build/crash-$name-" "$work" > "$build/fuzz-$name.log" 2>&1; then
    echo "fuzz: $name FAILED (see $build/fuzz-$name.log)"
    tail -40 "$build/fuzz-$name.log"
    status=1
  fi
  rm -rf "$work"
done
exit $status
