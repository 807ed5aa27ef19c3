#!/usr/bin/env bash
# Runs every benchmark program; load scenarios with peers live in scripts/bench-*.sh.
set -uo pipefail
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
shopt -s nullglob
for exe in "$build"/bench/bench_*; do
  echo "== $(basename "$exe")"
  "$exe" --benchmark_counters_tabular=true || echo "bench: $(basename "$exe") failed"
done
for s in "$here"/bench-*.sh; do
  echo "== $(basename "$s")"
  bash "$s" "$build" || echo "bench: $(basename "$s") failed"
done
