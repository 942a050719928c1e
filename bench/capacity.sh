#!/usr/bin/env bash
# Capacity of one server process, plain WebSocket over loopback: how many
# idle registered peers it holds, its resident memory per peer, how fast
# peers register, and how much memory it gives back after they all left.
# Not a test: it prints figures, and every limit met with how many peers it
# stopped. The server runs on core 0, the generator on core 1.
#
#   bash bench/capacity.sh [BUILD_DIR]      # BUILD_DIR holds simple_server (default: build-test)
#
# CAPACITY_PEERS (default 19000: under this machine's 20,000 descriptors per
# process), CAPACITY_PORT (default 18443).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-test}
peers=${CAPACITY_PEERS:-19000}
port=${CAPACITY_PORT:-18443}

ulimit -n "$(ulimit -Hn)"
taskset -c 0 "$build/simple_server" --disable-ssl --addr 127.0.0.1 --port "$port" \
    --keepalive-timeout 600 >/dev/null 2>"${TMPDIR:-/tmp}/capacity-server.err" &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
done
echo "server_descriptor_limit $(awk '/Max open files/ {print $4}' "/proc/$server/limits")"
taskset -c 1 python3 "$here/capacity_peers.py" --port "$port" --pid "$server" --peers "$peers"
kill -TERM "$server"
wait "$server" || true
trap - EXIT
