#!/usr/bin/env bash
# Installs what the build and the tests need, and only what is missing.
# Each subsystem lists its Debian packages in scripts/deps/*.txt (one per line, # comments).
# Arguments name extra lists in scripts/deps/extra/ that only some targets need
# (`install-deps.sh bench`: the benchmark's C++ peers). `install-deps.sh --only docs` installs
# scripts/deps/docs.txt alone (what `make docs` needs), without the other lists and the Node peers.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)

only=""
if [ "${1:-}" = "--only" ]; then
  only=${2:?"--only needs a list name from scripts/deps/"}
  shift 2
fi
if [ -n "$only" ]; then
  lists=("$here/deps/$only.txt")
else
  lists=("$here"/deps/*.txt)
fi
for extra in "$@"; do lists+=("$here/deps/extra/$extra.txt"); done
wanted=$(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in $wanted; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node peers for the interop tests, pinned by the lockfile.
if [ -z "$only" ] && [ -f "$top/tests/interop/node/package-lock.json" ]; then
  if [ ! -d "$top/tests/interop/node/node_modules" ] || \
     [ "$top/tests/interop/node/package-lock.json" -nt "$top/tests/interop/node/node_modules" ]; then
    (cd "$top/tests/interop/node" && npm ci --no-audit --no-fund --silent && touch node_modules)
  fi
fi
