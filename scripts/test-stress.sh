#!/usr/bin/env bash
# The integration and interop labels three times over on two cores while busy loops load the same
# cores: what a loaded CI machine does to timing. Any failure fails the run (a test that fails
# once under load is a fault, not a retry).
#   scripts/test-stress.sh [preset] [cpus]     (default: release, 0,1)
set -uo pipefail
preset=${1:-release}
cpus=${2:-0,1}
ncpus=$(awk -F, '{ n = 0; for (i = 1; i <= NF; i++) { if (split($i, r, "-") == 2) n += r[2] - r[1] + 1; else n++ } print n }' <<<"$cpus")
loops=()
stop() { for p in "${loops[@]}"; do kill "$p" 2>/dev/null; done; }
trap stop EXIT
for _ in $(seq "$ncpus"); do
  taskset -c "$cpus" bash -c 'while :; do :; done' &
  loops+=($!)
done
start=$(date +%s)
taskset -c "$cpus" ctest --preset "$preset" -L 'integration|interop' -j $((2 * ncpus)) --repeat until-fail:3
rc=$?
echo "test-stress: $(( $(date +%s) - start )) s on CPUs $cpus with $ncpus busy loops, exit $rc"
exit $rc
