# Sourced by the HTTP benchmarks: nginx_conf FILE ROOT PORT WORKERS writes the configuration of
# the nginx they compare with (static files from ROOT on 127.0.0.1:PORT, no access log,
# keep-alive without a request bound), its scratch beside FILE.
nginx_conf() {
  local dir
  dir=$(dirname "$1")
  cat >"$1" <<CONF
daemon off; worker_processes $4; pid $dir/nginx.pid; error_log $dir/error.log warn;
events { worker_connections 4096; }
http { access_log off; keepalive_requests 1000000; client_body_temp_path $dir/b; proxy_temp_path $dir/p;
  fastcgi_temp_path $dir/f; uwsgi_temp_path $dir/u; scgi_temp_path $dir/s;
  server { listen 127.0.0.1:$3; root $2; } }
CONF
  [ "$(id -u)" = 0 ] && sed -i '1i user root;' "$1"
  return 0
}
