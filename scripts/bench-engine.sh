#!/usr/bin/env bash
# The server engine under qvn-ws-server, on the event loop and the thread scheduler:
#  - RSS of 20 clients that send 1 MiB messages and never read (bench/engine/nonreaders.py);
#  - RSS over 20 rounds of 1,000 connect/echo/close (bench/engine/churn.py);
#  - one broadcast to 5,000 connections (bench/engine/fanout.py);
#  - HTTP GET of a 13-byte file from --document-root next to nginx serving the same folder,
#    keep-alive and Connection: close, both servers pinned to the same cores and wrk to others.
# Figures are printed; nothing is asserted.
set -uo pipefail
build=${1:-build/release}
duration=${BENCH_HTTP_SECONDS:-5}
server_cores=${BENCH_SERVER_CORES:-0-3}
load_cores=${BENCH_LOAD_CORES:-4-7}
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$(find "$build" -name qvn-ws-server -type f -perm -u+x | head -1)
[ -n "$bin" ] || { echo "bench-engine: qvn-ws-server not built in $build"; exit 1; }
for t in wrk taskset; do command -v $t >/dev/null || { echo "bench-engine: $t missing"; exit 1; }; done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

. "$(dirname "$0")/bench-common.sh"
. "$(dirname "$0")/lib/nginx-conf.sh"

echo "Peers that never read, and churn (RSS of qvn-ws-server)"
for s in event thread; do
  /usr/bin/python3 "$top/bench/engine/nonreaders.py" "$bin" $s 2>/dev/null | sed 's/^/  /'
  /usr/bin/python3 "$top/bench/engine/churn.py" "$bin" $s 2>/dev/null | sed 's/^/  /'
done

echo "One broadcast to 5,000 connections (qvn-ws-server --broadcast)"
for s in event; do
  /usr/bin/python3 "$top/bench/engine/fanout.py" "$bin" 5000 --scheduler $s 2>/dev/null | sed "s/^/  $s: /"
done

mkdir -p "$work/root"
printf 'Hello, World!' > "$work/root/hello.txt"
nginx_port=$(free_port)
nginx_conf "$work/nginx.conf" "$work/root" "$nginx_port" "$(taskset -c "$server_cores" nproc)"
taskset -c "$server_cores" "$nginx_bin" -p "$work" -c "$work/nginx.conf" & pids+=($!)
rps() { taskset -c "$load_cores" wrk -t4 -c64 -d"${duration}s" "${@:2}" "http://127.0.0.1:$1/hello.txt" 2>/dev/null | awk '/Requests\/sec/ {print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo "HTTP GET of a 13-byte file, wrk -t4 -c64, servers on cores $server_cores, wrk on $load_cores (requests/s)"
for s in event thread; do
  port=$(free_port)
  taskset -c "$server_cores" "$bin" --port "$port" --scheduler $s --document-root "$work/root" > /dev/null & qvn=$!
  pids+=($qvn)
  wait_port "$nginx_port" && wait_port "$port" || { echo "bench-engine: servers did not start"; exit 1; }
  for kind in keep-alive close; do
    extra=(); [ $kind = close ] && extra=(-H "Connection: close")
    ours=$(rps "$port" "${extra[@]}"); theirs=$(rps "$nginx_port" "${extra[@]}")
    printf "  %-6s %-10s qvn %10s   nginx %10s   qvn/nginx %s\n" $s $kind "$ours" "$theirs" "$(ratio "$ours" "$theirs")"
  done
  kill $qvn; wait $qvn 2>/dev/null
done
