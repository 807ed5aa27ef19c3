#!/usr/bin/env bash
# Connection rate next to nginx: every request on a new connection ("Connection: close"), so
# each one costs an accept, a request, an answer and a close. Both servers are pinned to the
# same cores (BENCH_CORES, default 0,1; nginx gets one worker per core), wrk to others
# (BENCH_CLIENT_CORES, default 2,3). Prints connections/s and the ratio; asserts nothing.
set -uo pipefail
build=${1:-build/release}
duration=${BENCH_ACCEPT_SECONDS:-5}
cores=${BENCH_CORES:-0,1}
client_cores=${BENCH_CLIENT_CORES:-2,3}
connections=${BENCH_ACCEPT_CONNECTIONS:-64}
server_bin=$(find "$build" -name bench_http_server -type f | head -1)
for t in wrk nginx taskset; do
  command -v $t >/dev/null || [ -x /usr/sbin/$t ] || { echo "bench-accept: $t missing"; exit 1; }
done
[ -n "$server_bin" ] || { echo "bench-accept: bench_http_server not built in $build"; exit 1; }

. "$(dirname "$0")/bench-common.sh"

ncores=$(echo "$cores" | tr ',' '\n' | wc -l)
nginx_port=$(free_port)
cat > "$work/nginx.conf" <<CONF
daemon off; worker_processes $ncores; pid $work/nginx.pid; error_log $work/error.log warn;
events { worker_connections 4096; }
http { access_log off; client_body_temp_path $work/b; proxy_temp_path $work/p;
  fastcgi_temp_path $work/f; uwsgi_temp_path $work/u; scgi_temp_path $work/s;
  server { listen 127.0.0.1:$nginx_port; location / { default_type text/plain; return 200 "Hello, World!"; } } }
CONF
[ "$(id -u)" = 0 ] && sed -i '1i user root;' "$work/nginx.conf"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
taskset -c "$cores" "$nginx_bin" -p "$work" -c "$work/nginx.conf" & pids+=($!)
our_port=$(free_port)
taskset -c "$cores" "$server_bin" --serve "$our_port" > /dev/null & pids+=($!)
wait_port "$nginx_port" && wait_port "$our_port" || { echo "bench-accept: servers did not start"; exit 1; }

rate() {
  taskset -c "$client_cores" wrk -t2 -c"$connections" -d"${2:-$duration}s" -H "Connection: close" "http://127.0.0.1:$1/" 2>/dev/null |
    awk '/Requests\/sec/ {print $2}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "HTTP server, a new connection per request (Connection: close), $connections at a time, servers on cores $cores, ${duration}s each (connections/s)"
rate "$our_port" 1 > /dev/null  # warm-up: the pool's threads
ours=$(rate "$our_port"); theirs=$(rate "$nginx_port")
printf "  qvn %10s   nginx %10s   qvn/nginx %s\n" "$ours" "$theirs" "$(ratio "$ours" "$theirs")"
