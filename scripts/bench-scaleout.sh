#!/usr/bin/env bash
# Scale-out: BENCH_SCALE_CONNS WebSocket connections (default 100,000) spread over
# BENCH_SCALE_SERVERS qvn-ws-server processes (default 6, each under its own descriptor limit,
# clients from several 127.0.0.x addresses), joined through the relay: once in memory (one relay),
# once on Redis (two relays sharing a redis-server, the servers split between them). One client
# sends one broadcast stamped with its send time; every connection records when it arrived.
# Prints how many got it, the delivery delay p50/p99 and the servers' RSS per connection.
# Figures only; nothing is asserted.
set -uo pipefail
build=${1:-build/release}
here=$(cd "$(dirname "$0")" && pwd)
conns=${BENCH_SCALE_CONNS:-100000}
nservers=${BENCH_SCALE_SERVERS:-6}
load="$build/bench/ws_load"
server_bin=$(find "$build" -name qvn-ws-server -type f -perm -u+x | head -1)
relay_bin=$(find "$build" -name qvn-lb-server -type f -perm -u+x | head -1)
[ -x "$load" ] && [ -n "$server_bin" ] && [ -n "$relay_bin" ] || { echo "bench-scaleout: ws_load, qvn-ws-server or qvn-lb-server not built"; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null
per=$(( (conns + nservers - 1) / nservers ))
if [ $(( per + 200 )) -gt "$(ulimit -n)" ]; then
  echo "bench-scaleout: skipped: $per connections per server need more than the descriptor limit $(ulimit -n)"
  exit 0
fi
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
wait_line() {  # file pattern seconds
  for _ in $(seq $(( ${3:-10} * 20 ))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done; return 1
}
port_of() { sed -n 's/.*listening port \([0-9]*\).*/\1/p' "$1" | head -1; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

start_relay() {  # out-file [redis-url]: sets relay_port
  "$relay_bin" --port 0 ${2:+--redis "$2"} >"$1" 2>&1 & pids+=($!)
  relay_port=""
  wait_line "$1" "listening port" && relay_port=$(port_of "$1")
  [ -n "$relay_port" ]
}

# run NAME relay-port...: servers spread over the given relays, one generator per server.
run() {
  local name=$1; shift
  local relays=("$@") sp=() gp=() ports=() i
  for ((i = 0; i < nservers; i++)); do
    local out="$work/$name-server$i.out"
    "$server_bin" --port 0 --bind 127.0.0.1 --broadcast --max-connections $(( per + 100 )) \
      --lb "127.0.0.1:${relays[i % ${#relays[@]}]}" >"$out" 2>&1 & sp+=($!); pids+=($!)
    wait_line "$out" "listening port" || { echo "bench-scaleout: $name: server $i did not start"; return; }
    ports+=("$(port_of "$out")")
  done
  sleep 1  # the servers register with their relays; nothing is measured yet
  local rss0=0
  for p in "${sp[@]}"; do rss0=$(( rss0 + $(rss_kib "$p") )); done
  for ((i = 0; i < nservers; i++)); do
    "$load" --port "${ports[i]}" --fanout --conns "$per" --addrs 4 --addr-base $(( 1 + 4 * i )) --seconds 60 \
      --latency-file "$work/$name-lat$i" >"$work/$name-gen$i.out" 2>&1 & gp+=($!); pids+=($!)
  done
  for ((i = 0; i < nservers; i++)); do wait_line "$work/$name-gen$i.out" READY 300 || true; done
  local rss1=0 opened=0
  for p in "${sp[@]}"; do rss1=$(( rss1 + $(rss_kib "$p") )); done
  for ((i = 0; i < nservers; i++)); do opened=$(( opened + $(awk '/^READY/ {print $2}' "$work/$name-gen$i.out") )); done
  "$load" --port "${ports[0]}" --stamp
  for p in "${gp[@]}"; do wait "$p" 2>/dev/null; done
  cat "$work/$name"-lat* 2>/dev/null | sort -n >"$work/$name-all"
  local got
  got=$(wc -l <"$work/$name-all")
  printf '%-10s connections %d  received %d  p50 %s ms  p99 %s ms  server RSS %s KiB per connection\n' "$name" \
    "$opened" "$got" \
    "$(awk -v n="$got" 'NR == int(n * 0.50) + 1 {printf "%.1f", $1 / 1000}' "$work/$name-all")" \
    "$(awk -v n="$got" 'NR == int(n * 0.99) + 1 {printf "%.1f", $1 / 1000}' "$work/$name-all")" \
    "$(awk -v a="$rss0" -v b="$rss1" -v n="$opened" 'BEGIN { if (n > 0) printf "%.1f", (b - a) / n; else print "n/a" }')"
  for p in "${sp[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
}

echo "scale-out: $conns connections over $nservers servers ($per each)"
start_relay "$work/relay.out" && run memory "$relay_port"
redis=$(command -v redis-server || echo /usr/bin/redis-server)
if [ -x "$redis" ]; then
  # redis-server binds a port of its own choosing only by trying: a port taken means it exits and
  # another is tried.
  for _ in $(seq 20); do
    rport=$(( 20000 + RANDOM % 10000 ))
    "$redis" --port "$rport" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" >"$work/redis.out" 2>&1 & rpid=$!
    wait_line "$work/redis.out" "Ready to accept" 5 && break
    kill "$rpid" 2>/dev/null; rpid=""
  done
  if [ -n "${rpid:-}" ]; then
    pids+=("$rpid")
    start_relay "$work/relay-a.out" "redis://127.0.0.1:$rport" && a=$relay_port
    start_relay "$work/relay-b.out" "redis://127.0.0.1:$rport" && b=$relay_port
    run redis "$a" "$b"
  else
    echo "bench-scaleout: redis-server did not start"
  fi
else
  echo "bench-scaleout: redis-server missing, no Redis row"
fi
