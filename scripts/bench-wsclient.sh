#!/usr/bin/env bash
# Our WebSocket client against Node ws's own client, both talking to one Node ws echo server on
# loopback: messages/s for 64-byte messages (pipelined 16 deep, and one at a time with the
# round-trip time) and for 64 KiB messages, with the ratio ours / Node. The server runs on one
# core and the clients on another when the machine has two. Prints figures; never fails.
set -uo pipefail
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
scale=${BENCH_WSCLIENT_SCALE:-1}
prog="$build/bench/bench_websocket_client_echo"
[ -x "$prog" ] || { echo "bench-wsclient: $prog is not built"; exit 0; }
export NODE_PATH="$top/tests/interop/node/node_modules"
pin_server=() pin_client=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ]; then pin_server=(taskset -c 0); pin_client=(taskset -c 1); fi

out=$(mktemp)
"${pin_server[@]}" node "$top/bench/ws_echo_server.js" >"$out" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q LISTENING "$out" && break; sleep 0.1; done
port=$(sed -n 's/^LISTENING //p' "$out" | head -1)
[ -n "$port" ] || { echo "bench-wsclient: the Node ws echo server did not start: $(cat "$out")"; exit 0; }
url="ws://127.0.0.1:$port/"

ours=$("${pin_client[@]}" "$prog" --url "$url" --scale "$scale")
node=$("${pin_client[@]}" node "$top/bench/ws_client_bench.js" "$url" "$scale")

printf '%-22s %14s %14s %8s %12s %12s\n' row "qvn msg/s" "node msg/s" ratio "qvn rtt us" "node rtt us"
for row in 64B_pipelined_16 64B_one_at_a_time 64KiB_pipelined_16; do
  q=$(echo "$ours" | awk -v r=$row '$1==r {print $2, $5}')
  n=$(echo "$node" | awk -v r=$row '$1==r {print $2, $5}')
  read -r qm qr <<<"$q"
  read -r nm nr <<<"$n"
  ratio=$(awk -v a="${qm:-0}" -v b="${nm:-0}" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')
  printf '%-22s %14s %14s %8s %12s %12s\n' $row "${qm:-fail}" "${nm:-fail}" "$ratio" "${qr:-}" "${nr:-}"
done
