#!/usr/bin/env bash
# Builds the server (Release) and starts it. Without --cert-path the server
# looks for cert.pem/key.pem next to its executable; a self-signed development
# pair is generated there when none exists. Extra arguments go to the server,
# e.g. --disable-ssl --port 8080.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

bash "$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSIMPLE_SERVER_TESTS=OFF >/dev/null
ninja -C "$build" simple_server

if [ ! -f "$build/cert.pem" ] || [ ! -f "$build/key.pem" ]; then
    bash "$root/generate_cert.sh" "$build"
fi
exec "$build/simple_server" "$@"
