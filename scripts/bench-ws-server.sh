#!/usr/bin/env bash
# The WebSocket server benchmark: qvn-ws-server --echo (once per scheduler kind) next to echo
# servers on Boost.Beast and websocketpp (bench/peers, 4 threads each), Node ws and Python
# websockets, all driven by one load generator (bench/ws_load, epoll, a thread per 25
# connections in the loaded rows), each server pinned to the same 4 CPUs and the generator to
# others when the machine has them. The generator's CPU use is printed beside each loaded row:
# well under 100 % of its cores means it waited on the server, which is then what limits the row.
#  - 64-byte text messages/s over 100 connections pipelined 16 deep;
#  - round-trip time of one connection, one 64-byte message at a time (p50, p99);
#  - MB/s for 64 KiB and 1 MiB binary messages (4 connections on 4 generator threads, 4 in flight each);
#  - RSS and CPU per idle connection at 5,000 and 19,000 connections (100,000 connections over
#    several servers are scripts/bench-scaleout.sh's row);
#  - HTTP requests/s (wrk, a small file) next to nginx, keep-alive and with "Connection: close".
# Figures are printed with ratios qvn/node; nothing is asserted.
set -uo pipefail
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/nginx-conf.sh"
top=$(cd "$here/.." && pwd)
secs=${BENCH_WS_SECONDS:-3}
schedulers=${BENCH_WS_SCHEDULERS:-"event thread"}
idle_counts=${BENCH_WS_IDLE:-"5000 19000"}
load="$build/bench/ws_load"
server_bin="$build/examples/qvn-ws-server/qvn-ws-server"
[ -x "$load" ] || { echo "bench-ws-server: $load is not built"; exit 1; }
[ -x "$server_bin" ] || server_bin=$(find "$build" -name qvn-ws-server -type f -perm -u+x | head -1)
[ -x "$server_bin" ] || { echo "bench-ws-server: qvn-ws-server is not built in $build"; exit 1; }
export NODE_PATH="$top/tests/interop/node/node_modules"

ncpu=$(nproc)
pin_server=() pin_load=()
if command -v taskset >/dev/null && [ "$ncpu" -ge 12 ]; then
  pin_server=(taskset -c 0-3); pin_load=(taskset -c 4-11)
elif command -v taskset >/dev/null && [ "$ncpu" -ge 6 ]; then
  pin_server=(taskset -c 0-3); pin_load=(taskset -c 4-5)
elif command -v taskset >/dev/null && [ "$ncpu" -ge 4 ]; then
  pin_server=(taskset -c 0-3)
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null

work=$(mktemp -d)
pid=""
stop() { [ -n "$pid" ] && { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }; pid=""; }
trap 'stop; [ -n "${nginx_pid:-}" ] && kill $nginx_pid 2>/dev/null; rm -rf "$work"' EXIT
wait_line() {  # file pattern: waits up to 10 s for a line
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done; return 1
}

# start NAME: starts one server, sets pid and port.
start() {
  stop
  local out="$work/$1.out"
  : >"$out"
  case $1 in
    qvn-*) "${pin_server[@]}" "$server_bin" --port 0 --bind 127.0.0.1 --echo --max-connections 1000000 \
             --scheduler "${1#qvn-}" --document-root "$work/www" >"$out" 2>&1 & pid=$!
           wait_line "$out" "listening port" && port=$(sed -n 's/.*listening port \([0-9]*\).*/\1/p' "$out" | head -1) ;;
    node)  "${pin_server[@]}" node "$top/bench/ws_echo_server.js" >"$out" 2>&1 & pid=$!
           wait_line "$out" LISTENING && port=$(sed -n 's/^LISTENING //p' "$out" | head -1) ;;
    beast|websocketpp)
           "${pin_server[@]}" "$build/bench/${1}_echo" --threads 4 >"$out" 2>&1 & pid=$!
           wait_line "$out" LISTENING && port=$(sed -n 's/^LISTENING //p' "$out" | head -1) ;;
    python) "${pin_server[@]}" /usr/bin/python3 "$top/tests/interop/python/ws_peer.py" server >"$out" 2>&1 & pid=$!
           wait_line "$out" LISTENING && port=$(sed -n 's/^LISTENING //p' "$out" | head -1) ;;
  esac
  [ -n "${port:-}" ] && kill -0 "$pid" 2>/dev/null || { echo "bench-ws-server: $1 did not start: $(head -3 "$out")"; pid=""; return 1; }
}

mkdir -p "$work/www"
printf 'Hello, World!' >"$work/www/hello.txt"
servers=()
for s in $schedulers; do servers+=("qvn-$s"); done
if [ -z "${BENCH_WS_NO_PEERS:-}" ]; then
  for peer in beast websocketpp; do [ -x "$build/bench/${peer}_echo" ] && servers+=("$peer"); done
  servers+=(node python)
fi

field() { awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) { print $(i + 1); exit } }'; }
declare -A R
run_row() {  # row server args...: runs ws_load, keeps the whole line
  local row=$1 srv=$2; shift 2
  R[$row,$srv]=$(timeout 180 "${pin_load[@]}" "$load" --port "$port" "$@" 2>&1 | tail -1)
}

for srv in "${servers[@]}"; do
  start "$srv" || continue
  run_row msgs "$srv" --conns 100 --depth 16 --size 64 --seconds "$secs" --threads 4
  run_row rtt "$srv" --conns 1 --depth 1 --size 64 --seconds "$secs"
  run_row b64k "$srv" --conns 4 --depth 4 --size 65536 --binary --seconds "$secs" --threads 4
  run_row b1m "$srv" --conns 4 --depth 4 --size 1048576 --binary --seconds "$secs" --threads 4
  for n in $idle_counts; do
    addrs=1; [ "$n" -gt 20000 ] && addrs=$(( (n + 19999) / 20000 ))
    # A fresh server per count, so RSS is measured from its own rest state.
    start "$srv" || continue
    run_row "idle$n" "$srv" --idle --pid "$pid" --conns "$n" --addrs "$addrs" --seconds 2
  done
  stop
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "n/a" }'; }
printf '\n%-34s' "row"; for srv in "${servers[@]}"; do printf ' %13s' "$srv"; done; last="qvn-${schedulers%% *}"
printf ' %15s\n' "$last/node"
show() {  # title row key
  printf '%-34s' "$1"
  for srv in "${servers[@]}"; do
    local line=${R[$2,$srv]:-}
    if [[ $line == skipped* ]]; then printf ' %13s' skipped; else printf ' %13s' "$(echo "$line" | field "$3")"; fi
  done
  printf ' %15s\n' "$(ratio "$(echo "${R[$2,$last]:-}" | field "$3")" "$(echo "${R[$2,node]:-}" | field "$3")")"
}
show "64 B text msgs/s, 100 conns x16" msgs msgs_per_s
show "  generator CPU % of its 4 threads" msgs gen_cpu_pct
show "RTT p50 us, 1 conn 1 at a time" rtt rtt_p50_us
show "RTT p99 us" rtt rtt_p99_us
show "64 KiB binary MB/s, 4 conns" b64k mb_per_s
show "  generator CPU % of its 4 threads" b64k gen_cpu_pct
show "1 MiB binary MB/s, 4 conns" b1m mb_per_s
show "  generator CPU % of its 4 threads" b1m gen_cpu_pct
for n in $idle_counts; do
  show "idle $n: RSS KiB per conn" "idle$n" rss_kib_per_conn
  show "idle $n: server CPU %" "idle$n" cpu_pct
done
for n in $idle_counts; do
  for srv in "${servers[@]}"; do
    line=${R[idle$n,$srv]:-}
    [[ $line == skipped* ]] && echo "  idle $n ($srv): $line"
    [[ $line == *"not all"* ]] && echo "  idle $n ($srv): $line"
  done
done

# HTTP: a 13-byte file from our servers' document root next to nginx returning the same bytes.
if command -v wrk >/dev/null; then
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  nport=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  nginx_conf "$work/nginx.conf" "$work/www" "$nport" 4
  "${pin_server[@]}" "$nginx_bin" -p "$work" -c "$work/nginx.conf" & nginx_pid=$!
  rps() {  # port [header]
    timeout 60 "${pin_load[@]}" wrk -t4 -c64 -d"${secs}s" ${2:+-H "$2"} "http://127.0.0.1:$1/hello.txt" 2>/dev/null |
      awk '/Requests\/sec/ {print $2}'
  }
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$nport) 2>/dev/null && break; sleep 0.05; done
  for mode in keep-alive close; do
    hdr=""; [ "$mode" = close ] && hdr="Connection: close"
    theirs=$(rps "$nport" "$hdr")
    printf '%-34s' "HTTP req/s, wrk 64 conns, $mode"
    for s in $schedulers; do
      start "qvn-$s" && ours=$(rps "$port" "$hdr") || ours=""
      printf '  qvn-%s %s (%s of nginx)' "$s" "${ours:-fail}" "$(ratio "${ours:-0}" "${theirs:-0}")"
    done
    stop
    printf '  nginx %s\n' "${theirs:-fail}"
  done
else
  echo "bench-ws-server: wrk missing, no HTTP row"
fi
