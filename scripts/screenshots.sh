#!/usr/bin/env bash
# Takes a screenshot of each wizard page under Xvfb into docs/, against the stand-in.
set -euo pipefail
build=${1:-build/release}
top=$(cd "$(dirname "$0")/.." && pwd)
standin=$(find "$build" -type f -name geo-stand-in -perm -u+x | head -1)
shots=$(find "$build" -type f -name wizard-screenshots -perm -u+x | head -1)
state=$(mktemp -d)
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$standin" --port "$port" --api-key shot-key --state-dir "$state" &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$state"' EXIT
for _ in $(seq 1 100); do (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.1; done
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" "$shots" "$top/docs" "https://127.0.0.1:$port" "$state/cert.pem" shot-key
echo "screenshots: $(ls "$top"/docs/wizard-*.png | xargs -n1 basename | tr '\n' ' ')"
