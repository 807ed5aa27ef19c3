#!/usr/bin/env bash
# HTTP load scenarios next to nginx, on loopback:
#  - our HTTP server under wrk (keep-alive, 13-byte body, 1 and 64 connections) vs nginx;
#  - our HTTP client, sequential requests over one keep-alive connection to nginx, vs curl
#    fetching the same URL many times in one process.
# nginx runs one worker per core, as our server runs a thread per connection on every core.
# Figures are printed with their ratios; nothing is asserted.
set -uo pipefail
build=${1:-build/release}
duration=${BENCH_HTTP_SECONDS:-5}
count=${BENCH_HTTP_REQUESTS:-20000}
server_bin=$(find "$build" -name bench_http_server -type f | head -1)
client_bin=$(find "$build" -name bench_http_client -type f | head -1)
for t in wrk curl nginx; do
  command -v $t >/dev/null || [ -x /usr/sbin/$t ] || { echo "bench-http: $t missing"; exit 1; }
done
[ -n "$server_bin" ] && [ -n "$client_bin" ] || { echo "bench-http: bench_http_server/bench_http_client not built in $build"; exit 1; }

. "$(dirname "$0")/bench-common.sh"

nginx_port=$(free_port)
cat > "$work/nginx.conf" <<CONF
daemon off; worker_processes $(nproc); pid $work/nginx.pid; error_log $work/error.log warn;
events { worker_connections 1024; }
http { access_log off; keepalive_requests 1000000; client_body_temp_path $work/b; proxy_temp_path $work/p;
  fastcgi_temp_path $work/f; uwsgi_temp_path $work/u; scgi_temp_path $work/s;
  server { listen 127.0.0.1:$nginx_port; location / { default_type text/plain; return 200 "Hello, World!"; } } }
CONF
# Running as root, nginx would hand its workers to another user who cannot read the work folder.
[ "$(id -u)" = 0 ] && sed -i '1i user root;' "$work/nginx.conf"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
"$nginx_bin" -p "$work" -c "$work/nginx.conf" & pids+=($!)
our_port=$(free_port)
"$server_bin" --serve "$our_port" > /dev/null & pids+=($!)
wait_port "$nginx_port" && wait_port "$our_port" || { echo "bench-http: servers did not start"; exit 1; }

rps() { wrk -t"$1" -c"$2" -d"${duration}s" "http://127.0.0.1:$3/" 2>/dev/null | awk '/Requests\/sec/ {print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "HTTP server, wrk, keep-alive, 13-byte body, ${duration}s each (requests/s)"
for c in 1 64; do
  t=1; [ "$c" -gt 1 ] && t=2
  ours=$(rps $t $c "$our_port"); theirs=$(rps $t $c "$nginx_port")
  printf "  %2d connection(s): qvn %10s   nginx %10s   qvn/nginx %s\n" "$c" "$ours" "$theirs" "$(ratio "$ours" "$theirs")"
done

echo "HTTP client, $count sequential GETs over one keep-alive connection to nginx (requests/s)"
url="http://127.0.0.1:$nginx_port/"
ours=$("$client_bin" --client "$url" "$count" | awk '{print $1}')
for _ in $(seq "$count"); do echo "url = \"$url\""; echo "output = /dev/null"; done > "$work/curl.cfg"
start=$(date +%s.%N)
curl -s --config "$work/curl.cfg"
end=$(date +%s.%N)
theirs=$(awk -v n="$count" -v s="$start" -v e="$end" 'BEGIN { printf "%d", n / (e - s) }')
printf "  qvn %10s   curl %10s   qvn/curl %s\n" "$ours" "$theirs" "$(ratio "$ours" "$theirs")"
