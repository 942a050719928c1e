#!/usr/bin/env bash
# Runs the cluster benchmarks: our server's nodes on one Redis over loopback.
# Appends its rows to bench/results/cluster.csv (the load generator's row
# format; every run starts with a "run,start,..." row) and writes
# bench/results/cluster.md from the rows of this run. Installs what is
# missing first (tools/setup.sh, then the Release build with assertions off
# in build-bench/). Every workload gets a fresh redis-server (loopback, free
# port, no persistence) and fresh nodes, each pinned to a core with taskset
# as its layout says; every process is ended by its pid.
#
#   1. cross-node relay: 64 pairs x 200 B, window 64, a on node 1 and b on
#      node 2, in two layouts, against a bare Redis pub/sub relay (redis_relay)
#      pinned the same ways; and in the first layout over rediss:// (TLS to
#      Redis, a throwaway CA made with openssl) against redis://
#   2. same-node relay with --cluster against one node without it
#   3. join of the 200th member of a room spread over three nodes
#   4. registration (HELLO answered) latency on two nodes
#   5. ghost time after kill -9 of one of two nodes
#
# Knobs (environment): BENCH_SECONDS (measured seconds per throughput run,
# default 5), BENCH_RUNS (repetitions of the throughput runs, medians
# reported, default 3), BENCH_BUILD_DIR, BENCH_PRIORITY (high, the default,
# or none: as in run.sh), BENCH_WORKLOADS (all, the default, or tls: only the
# cross-node relay over redis:// and rediss://, in turns).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench="$root/bench"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
results="$bench/results"
seconds="${BENCH_SECONDS:-5}"
runs="${BENCH_RUNS:-3}"
priority_name=${BENCH_PRIORITY:-high}
workloads="${BENCH_WORKLOADS:-all}"
csv="$results/cluster.csv"
logs="$results/logs"

log() { printf '[cluster bench] %s\n' "$*" >&2; }

# shellcheck source=bench/priority.sh
source "$bench/priority.sh"

setup() {
    bash "$root/tools/setup.sh"
    local missing=()
    command -v node >/dev/null || missing+=(nodejs)
    command -v redis-server >/dev/null || missing+=(redis-server)
    command -v taskset >/dev/null && command -v setsid >/dev/null || missing+=(util-linux)
    command -v ps >/dev/null || missing+=(procps)
    if [ ${#missing[@]} -gt 0 ]; then
        local as_root=()
        [ "$(id -u)" -ne 0 ] && as_root=(sudo)
        log "installing ${missing[*]}"
        DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get update -qq
        DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
    log "building simple_server, load_generator and redis_relay (Release) in ${build#"$root"/}"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSIMPLE_SERVER_ASSERTS=OFF \
        -DSIMPLE_SERVER_SANITIZE=OFF -DSIMPLE_SERVER_TESTS=OFF -DSIMPLE_SERVER_BENCH=ON >/dev/null
    ninja -C "$build" -j2 simple_server load_generator redis_relay >/dev/null
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

next_port=18900
free_port() {
    while port_in_use "$next_port"; do next_port=$((next_port + 1)); done
    echo "$next_port"
    next_port=$((next_port + 1))
}

# Every server this script started and has not ended yet, and the client
# program running, if any.
pids=()
client_pid=""
# Nodes first (pids in reverse order of start), Redis last: a node's last
# releases still find it.
stop_all() {
    local pid i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        pid=${pids[i]}
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ -n "$client_pid" ]; then
        kill "$client_pid" 2>/dev/null || true
        wait "$client_pid" 2>/dev/null || true
    fi
    pids=()
    client_pid=""
}

# run_client COMMAND...: runs it in the foreground (prioritised and pinned by
# the caller's arguments), its output appended to the CSV.
run_client() {
    local stderr=$1
    shift
    start_prioritised "$@" >>"$csv" 2>>"$stderr"
    client_pid=$started_pid
    local status=0
    wait "$client_pid" || status=$?
    client_pid=""
    return "$status"
}
trap stop_all EXIT

# A throwaway CA and a certificate for 127.0.0.1 that Redis serves TLS with.
tls_dir=""
make_tls_files() {
    tls_dir=$(mktemp -d)
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bench-ca \
        -keyout "$tls_dir/ca.key" -out "$tls_dir/ca.pem" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=redis \
        -keyout "$tls_dir/redis.key" -out "$tls_dir/redis.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\n' >"$tls_dir/san"
    openssl x509 -req -in "$tls_dir/redis.csr" -CA "$tls_dir/ca.pem" -CAkey "$tls_dir/ca.key" -CAcreateserial \
        -days 2 -extfile "$tls_dir/san" -out "$tls_dir/redis.pem" 2>/dev/null
}

redis_port="" redis_pid="" redis_dir="" redis_tls=""
# start_redis CORE [tls]: with tls, Redis serves TLS only.
start_redis() {
    local core=$1 listen
    redis_tls=${2:-}
    redis_port=$(free_port)
    redis_dir=$(mktemp -d)
    listen=(--port "$redis_port")
    [ "$redis_tls" = tls ] && listen=(--port 0 --tls-port "$redis_port" --tls-cert-file "$tls_dir/redis.pem"
        --tls-key-file "$tls_dir/redis.key" --tls-ca-cert-file "$tls_dir/ca.pem" --tls-auth-clients no)
    start_prioritised taskset -c "$core" redis-server "${listen[@]}" --bind 127.0.0.1 --save '' \
        --appendonly no --dir "$redis_dir" >>"$logs/redis.log" 2>&1
    redis_pid=$started_pid
    pids+=("$redis_pid")
    for _ in $(seq 100); do
        port_in_use "$redis_port" && return 0
        sleep 0.05
    done
    log "redis-server did not start on port $redis_port"
    return 1
}

healthy() {
    local reply
    reply=$( (exec 3<>"/dev/tcp/127.0.0.1/$1" && printf 'GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' >&3 &&
        timeout 1 head -c 12 <&3) 2>/dev/null) || return 1
    [[ $reply == "HTTP/1.1 200" ]]
}

# start_node CORE NAME [cluster]: appends to node_ports and node_pids; in a
# cluster it is ready once its health route answers 200 (it has joined).
node_ports=() node_pids=()
start_node() {
    local core=$1 name=$2 mode=${3:-}
    local port cluster=()
    port=$(free_port)
    if [ "$mode" = cluster ] && [ "$redis_tls" = tls ]; then
        cluster=(--cluster "rediss://127.0.0.1:$redis_port" --cluster-ca-file "$tls_dir/ca.pem" --node-id "$name")
    elif [ "$mode" = cluster ]; then
        cluster=(--cluster "redis://127.0.0.1:$redis_port" --node-id "$name")
    fi
    # Every relayed message is logged: standard output goes nowhere.
    start_prioritised taskset -c "$core" "$build/simple_server" --disable-ssl --addr 127.0.0.1 --port "$port" \
        "${cluster[@]}" >/dev/null 2>>"$logs/nodes.stderr"
    pids+=("$started_pid")
    node_ports+=("$port")
    node_pids+=("$started_pid")
    for _ in $(seq 200); do
        healthy "$port" && return 0
        kill -0 "$started_pid" 2>/dev/null || break
        sleep 0.05
    done
    log "node $name did not become ready on port $port"
    return 1
}

reset_processes() {
    stop_all
    node_ports=() node_pids=()
    [ -n "$redis_dir" ] && rm -rf "$redis_dir"
    redis_dir="" redis_tls=""
}

join_by() { local IFS=$1; shift; echo "$*"; }

# generate CORE LABEL WORKLOAD-ARGS...: the load generator against the nodes
# started so far.
generate() {
    local core=$1 label=$2
    shift 2
    log "$label: $*"
    run_client "$logs/load_generator.stderr" taskset -c "$core" "$build/bench/load_generator" \
        --ports "$(join_by , "${node_ports[@]}")" --server-pid "$(join_by , "${node_pids[@]}")" --label "$label" "$@" ||
        log "$label: '$*' failed (see ${logs#"$root"/}/load_generator.stderr)"
}

throughput=(throughput --pairs 64 --size 200 --window 64 --seconds "$seconds")

# Cross-node relay. Layout a: Redis and node 1 on core 0, node 2 and the
# generator on core 1. Layout b: Redis and the generator on core 0, both nodes
# on core 1. cross_node LAYOUT tls: the nodes reach Redis over rediss://.
cross_node() {
    local layout=$1 tls=${2:-} node1_core node2_core generator_core
    case $layout in
    a) node1_core=0 node2_core=1 generator_core=1 ;;
    b) node1_core=1 node2_core=1 generator_core=0 ;;
    esac
    start_redis 0 "$tls"
    start_node "$node1_core" n1 cluster && start_node "$node2_core" n2 cluster &&
        generate "$generator_core" "cross_node${tls:+_$tls}_$layout" "${throughput[@]}" --redis-pid "$redis_pid"
    reset_processes
}

# The bare relay, its publishing thread where node 1 is and its subscribing
# thread where node 2 is: layout a, Redis and the publisher on core 0, the
# subscriber on core 1; layout b, Redis on core 0, both threads on core 1.
bare_relay() {
    local layout=$1 publisher_core
    case $layout in
    a) publisher_core=0 ;;
    b) publisher_core=1 ;;
    esac
    start_redis 0
    log "redis_pubsub_$layout: 64 channels x 200 B, window 64"
    run_client "$logs/redis_relay.stderr" "$build/bench/redis_relay" --port "$redis_port" --redis-pid "$redis_pid" \
        --label "redis_pubsub_$layout" --publisher-core "$publisher_core" --subscriber-core 1 \
        --pairs 64 --window 64 --size 200 --seconds "$seconds" ||
        log "redis_relay failed (see ${logs#"$root"/}/redis_relay.stderr)"
    reset_processes
}

# Same-node relay: the node on core 0, the generator (and Redis) on core 1.
same_node() {
    local mode=$1
    if [ "$mode" = cluster ]; then
        start_redis 1
        start_node 0 n1 cluster && generate 1 same_node_cluster "${throughput[@]}" --redis-pid "$redis_pid"
    else
        start_node 0 n1 && generate 1 single_node "${throughput[@]}"
    fi
    reset_processes
}

main() {
    setup
    ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
    mkdir -p "$logs"
    rm -f "$logs/nodes.stderr" "$logs/load_generator.stderr" "$logs/redis_relay.stderr" "$logs/redis.log"
    if awk '{ exit !($1 > 0.5) }' /proc/loadavg; then
        log "warning: load average $(cut -d' ' -f1 /proc/loadavg): other work shares the cores (see the foreign-load figures)"
    fi
    local started=$SECONDS
    echo "run,start,commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown),unix_time,$(date +%s),s" >>"$csv"

    make_tls_files
    # The cases take turns within every repetition, so that a slow spell of
    # the machine falls on all of them.
    for _ in $(seq "$runs"); do
        cross_node a
        cross_node a tls
        [ "$workloads" = tls ] && continue
        bare_relay a
        cross_node b
        bare_relay b
        same_node single
        same_node cluster
    done
    if [ "$workloads" = tls ]; then
        rm -rf "$tls_dir"
        log "TLS workloads done in $((SECONDS - started)) s; writing the report"
        node "$bench/cluster_report.js" "$results"
        log "results: ${results#"$root"/}/cluster.md, cluster.csv"
        return
    fi

    # Three nodes: Redis and node 1 on core 0; nodes 2 and 3 and the generator on core 1.
    start_redis 0
    start_node 0 n1 cluster && start_node 1 n2 cluster && start_node 1 n3 cluster &&
        generate 1 three_nodes room-join --members 200 --rounds 20
    reset_processes

    # Two nodes: Redis and node 1 on core 0; node 2 and the generator on core 1.
    start_redis 0
    start_node 0 n1 cluster && start_node 1 n2 cluster &&
        generate 1 two_nodes registration --peers 2000 --concurrency 1
    reset_processes

    # The generator kills node 2 itself, the moment its clock starts.
    start_redis 0
    if start_node 0 n1 cluster && start_node 1 n2 cluster; then
        generate 1 two_nodes ghost --victim-pid "${node_pids[1]}" --room-members 100 --session-pairs 100 --idle-peers 100
    fi
    reset_processes

    rm -rf "$tls_dir"
    log "all workloads done in $((SECONDS - started)) s; writing the report"
    node "$bench/cluster_report.js" "$results"
    log "results: ${results#"$root"/}/cluster.md, cluster.csv"
}

main "$@"
