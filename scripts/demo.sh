#!/usr/bin/env bash
# make demo: starts the geolocation stand-in on a free loopback port and opens the wizard against
# it; without a display, runs the wizard's --cli form of the same lookup instead.
set -euo pipefail
build=${1:-build/release}
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
# The programs the build made (not copies an install test put under the build folder).
built() { find "$build" -path "$build/install-test" -prune -o -type f -name "$1" -perm -u+x -print | head -1; }
standin=$(built geo-stand-in)
demo=$(built qvnOpenAPIDemo)
[ -n "$standin" ] || { echo "demo: geo-stand-in is not built" >&2; exit 1; }
[ -n "$demo" ] || { echo "demo: qvnOpenAPIDemo is not built (is Qt 6 installed?)" >&2; exit 1; }

state="${XDG_CACHE_HOME:-$HOME/.cache}/qvnWebSockets/geo-stand-in"
mkdir -p "$state"
key=${QVN_DEMO_API_KEY:-qvn-demo-key}
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

"$standin" --port "$port" --api-key "$key" --state-dir "$state" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null || true' EXIT INT TERM
for _ in $(seq 1 100); do
  (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
  kill -0 $pid 2>/dev/null || { echo "demo: the stand-in did not start" >&2; exit 1; }
  sleep 0.1
done
url="https://127.0.0.1:$port"
echo "demo: geolocation stand-in at $url (API key: $key)"

# Prints a command exactly as it runs (quoted for the shell), so that copying it works, then runs it.
run() {
  printf 'demo: %s\n' "$(printf '%q ' "$@" | sed 's/ $//')"
  "$@"
}

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: opening the wizard; type the key on the Request page and an address such as 8.8.8.8"
  run "$demo" --server "$url" --cacert "$state/cert.pem"
else
  echo "demo: no display found; running the --cli form of the same call:"
  run "$demo" --cli --api-key "$key" --ip 8.8.8.8 --server "$url" --cacert "$state/cert.pem"
fi
