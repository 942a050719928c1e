#!/usr/bin/env bash
# Runs every benchmark workload against our server, the Node.js relay and the
# PeerJS server, one after another, over plain WebSocket and over TLS (wss,
# with the same ECDSA P-256 pair for all three, and an RSA-2048 pair for the
# handshakes); the round trip also against a minimal relay on Beast. Writes
# bench/results/results.md, results.csv and results.png. Installs what is missing first: Debian
# packages, the npm packages (npm ci) and the Release build with the load
# generator. Each server runs pinned to core 0, the generator to core 1, and
# every workload gets a freshly started server.
#
# Knobs (environment): BENCH_SECONDS (measured seconds per throughput and
# round-trip run, default 5), BENCH_RUNS (repetitions of every throughput and
# round-trip run, the servers taking turns; medians reported, default 3), BENCH_PEERS (idle peers, default 10000), BENCH_BUILD_DIR,
# BENCH_WAIT_QUIET (seconds to wait, at most, for the machine to fall quiet
# before measuring; default 0), BENCH_PRIORITY (high, the default: servers
# and generator each run in a session of their own whose scheduling group gets
# niceness -20, so that other work on a shared machine takes little of their
# cores; plain niceness would not do, as the kernel shares CPU between
# sessions first. none: ordinary scheduling).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bench="$root/bench"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
results="$bench/results"
seconds="${BENCH_SECONDS:-5}"
runs="${BENCH_RUNS:-3}"
peers="${BENCH_PEERS:-10000}"
servers=(ours node_relay peerjs)
certs="$results/certs"
priority_name=${BENCH_PRIORITY:-high}

log() { printf '[bench] %s\n' "$*" >&2; }

# shellcheck source=bench/priority.sh
source "$bench/priority.sh"

as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)

install_debian() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    log "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${as_root[@]}" apt-get update -qq
    "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

install_npm() {
    local dir=$1
    # npm ci records what it installed; reinstall only when the lock changed.
    if [ ! -f "$dir/node_modules/.package-lock.json" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
        log "npm ci in ${dir#"$root"/}"
        (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    fi
}

setup() {
    bash "$root/tools/setup.sh"
    command -v node >/dev/null && command -v npm >/dev/null || install_debian nodejs npm
    command -v gnuplot >/dev/null || install_debian gnuplot-nox
    command -v taskset >/dev/null && command -v setsid >/dev/null || install_debian util-linux
    command -v ps >/dev/null || install_debian procps
    command -v curl >/dev/null || install_debian curl
    install_npm "$bench/node_relay"
    install_npm "$bench/peerjs"

    log "building simple_server and load_generator (Release) in ${build#"$root"/}"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSIMPLE_SERVER_ASSERTS=OFF \
        -DSIMPLE_SERVER_SANITIZE=OFF -DSIMPLE_SERVER_TESTS=OFF -DSIMPLE_SERVER_BENCH=ON >/dev/null
    ninja -C "$build" -j2 simple_server load_generator beast_relay >/dev/null
    make_certificates
}

# One directory per key type, each with cert.pem and key.pem (the names our
# server looks for under --cert-path).
make_certificates() {
    mkdir -p "$certs"
    [ -f "$certs/ecdsa/key.pem" ] || bash "$root/generate_cert.sh" "$certs/ecdsa"
    if [ ! -f "$certs/rsa/key.pem" ]; then
        mkdir -p "$certs/rsa"
        (umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=localhost" \
            -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
            -keyout "$certs/rsa/key.pem" -out "$certs/rsa/cert.pem" 2>/dev/null)
    fi
}

# Both the server and the generator hold one socket per idle peer.
raise_fd_limit() {
    ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
    local limit
    limit=$(ulimit -n)
    if [ "$limit" != unlimited ] && [ "$limit" -lt $((peers + 200)) ]; then
        log "open-file limit $limit is too low for $peers peers; lowering the idle-memory run to $((limit - 200))"
        peers=$((limit - 200))
    fi
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {
    local port=18700
    while port_in_use "$port"; do port=$((port + 1)); done
    echo "$port"
}

server_pid=""
server_port=""

# start_server NAME [PAIR]: over TLS with the pair in $certs/PAIR (ecdsa or
# rsa) when one is given, else plain.
start_server() {
    local name=$1 pair=${2:-}
    server_port=$(free_port)
    local ours_tls=(--disable-ssl) node_tls=() peerjs_tls=()
    if [ -n "$pair" ]; then
        ours_tls=(--cert-path "$certs/$pair")
        node_tls=(--cert "$certs/$pair/cert.pem" --key "$certs/$pair/key.pem")
        peerjs_tls=(--sslcert "$certs/$pair/cert.pem" --sslkey "$certs/$pair/key.pem")
    fi
    case $name in
    ours | ours_rate | ours_metrics)
        # The variants switch on what an operator would: a message-rate
        # limit no peer of the workload reaches, or the metrics route.
        local extra=()
        [ "$name" = ours_rate ] && extra=(--max-message-rate 10000000)
        [ "$name" = ours_metrics ] && extra=(--metrics-path /metrics)
        # Every relayed message is logged: standard output goes nowhere.
        start_prioritised taskset -c 0 "$build/simple_server" "${ours_tls[@]}" "${extra[@]}" --addr 127.0.0.1 \
            --port "$server_port" >/dev/null 2>>"$results/logs/$name.stderr"
        ;;
    node_relay)
        start_prioritised taskset -c 0 node "$bench/node_relay/relay.js" --addr 127.0.0.1 --port "$server_port" \
            "${node_tls[@]}" >/dev/null 2>>"$results/logs/node_relay.stderr"
        ;;
    peerjs)
        start_prioritised taskset -c 0 node "$bench/peerjs/node_modules/peer/dist/bin/peerjs.js" --host 127.0.0.1 \
            --port "$server_port" --concurrent_limit $((peers + 1000)) "${peerjs_tls[@]}" \
            >/dev/null 2>>"$results/logs/peerjs.stderr"
        ;;
    beast_relay)
        start_prioritised taskset -c 0 "$build/bench/beast_relay" --addr 127.0.0.1 --port "$server_port" \
            >/dev/null 2>>"$results/logs/beast_relay.stderr"
        ;;
    esac
    server_pid=$started_pid
    for _ in $(seq 100); do
        port_in_use "$server_port" && return 0
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    log "$name did not start listening on port $server_port"
    return 1
}

stop_server() {
    [ -n "$server_pid" ] || return 0
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
}

generator_pid=""
# The generator runs in a session of its own: an interrupt does not reach it.
stop_all() {
    [ -n "$generator_pid" ] && kill "$generator_pid" 2>/dev/null
    stop_scraper
    stop_server
}
trap stop_all EXIT

protocol_of() { [ "$1" = peerjs ] && echo peerjs || echo signalling; }

# While the metrics variant is measured, Prometheus's part is played by a
# scrape every second (a real set-up scrapes every 15 s or so).
scraper_pid=""
start_scraper() {
    [ "$1" = ours_metrics ] || return 0
    (while :; do curl -s -o /dev/null "http://127.0.0.1:$server_port/metrics"; sleep 1; done) &
    scraper_pid=$!
}
stop_scraper() {
    [ -n "$scraper_pid" ] || return 0
    kill "$scraper_pid" 2>/dev/null || true
    wait "$scraper_pid" 2>/dev/null || true
    scraper_pid=""
}

# run_workload SERVER WORKLOAD-ARGS...: one fresh server, one generator run,
# plain. run_tls_workload PAIR SERVER WORKLOAD-ARGS...: the same over TLS with
# that pair; the cases are named with " tls=PAIR" added.
run_workload() { run_with_pair "" "$@"; }
run_tls_workload() { run_with_pair "$@"; }

run_with_pair() {
    local pair=$1 name=$2
    shift 2
    start_server "$name" "$pair" || return 0
    local tls=()
    [ -n "$pair" ] && tls=(--tls --case-suffix " tls=$pair")
    log "$name${pair:+ (TLS, $pair)}: $*"
    start_prioritised taskset -c 1 "$build/bench/load_generator" --port "$server_port" --server-pid "$server_pid" \
        --protocol "$(protocol_of "$name")" --label "$name" "${tls[@]}" "$@" >>"$results/results.csv" \
        2>>"$results/logs/load_generator.stderr"
    generator_pid=$started_pid
    [ -z "$pair" ] && start_scraper "$name"
    if ! wait "$generator_pid"; then
        log "$name: '$*' failed (see results/logs/load_generator.stderr)"
    fi
    generator_pid=""
    stop_scraper
    stop_server
}

# Other work on the two cores disturbs every figure, the latency tail most.
wait_for_quiet() {
    local waited=0 limit=${BENCH_WAIT_QUIET:-0}
    while awk '{ exit !($1 > 0.5) }' /proc/loadavg && [ "$waited" -lt "$limit" ]; do
        sleep 10
        waited=$((waited + 10))
    done
    if awk '{ exit !($1 > 0.5) }' /proc/loadavg; then
        log "warning: load average $(cut -d' ' -f1 /proc/loadavg): other work shares the cores (see the foreign-load columns)"
    fi
}

main() {
    setup
    raise_fd_limit
    wait_for_quiet
    mkdir -p "$results/logs"
    rm -f "$results"/logs/*.stderr
    echo "server,workload,case,metric,value,unit" >"$results/results.csv"
    local load_before
    load_before=$(cut -d' ' -f1-3 /proc/loadavg)
    local started=$SECONDS

    # The servers take turns within every repetition, so that a slow spell of
    # the machine falls on all of them rather than on one.
    for _ in $(seq "$runs"); do
        for pairs in 1 64; do
            for size in 200 4096; do
                for server in "${servers[@]}"; do
                    run_workload "$server" throughput --pairs "$pairs" --size "$size" --window 64 --seconds "$seconds"
                done
            done
        done
        # What the opt-in features cost on the busiest path.
        for server in ours ours_rate ours_metrics; do
            run_workload "$server" throughput --pairs 64 --size 200 --window 64 --seconds "$seconds"
        done
        for server in "${servers[@]}"; do
            run_tls_workload ecdsa "$server" throughput --pairs 64 --size 200 --window 64 --seconds "$seconds"
            run_tls_workload ecdsa "$server" throughput --pairs 1 --size 4096 --window 64 --seconds "$seconds"
        done
        for server in "${servers[@]}" beast_relay; do
            run_workload "$server" round-trip --pairs 200 --rate 5000 --size 200 --seconds "$seconds"
        done
        for pair in ecdsa rsa; do
            for server in "${servers[@]}"; do
                run_tls_workload "$pair" "$server" handshake --concurrency 8 --seconds "$seconds"
                run_tls_workload "$pair" "$server" handshake --concurrency 8 --resume --seconds "$seconds"
            done
        done
    done
    for server in "${servers[@]}"; do
        run_workload "$server" idle-memory --peers "$peers"
        run_tls_workload ecdsa "$server" idle-memory --peers "$peers"
        # Neither the Node.js relay nor the PeerJS server has rooms.
        if [ "$server" = ours ]; then
            run_workload "$server" room-join --members 200 --rounds 20
        fi
    done

    log "all workloads done in $((SECONDS - started)) s; writing the report"
    BENCH_PRIORITY_USED="$priority_name" BENCH_LOAD_BEFORE="$load_before" BENCH_LOAD_AFTER="$(cut -d' ' -f1-3 /proc/loadavg)" \
        BENCH_COMMIT="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)" \
        node "$bench/report.js" "$results"
    gnuplot -e "dir='$results'" "$bench/plot.gp" 2>>"$results/logs/gnuplot.stderr" || log "gnuplot failed (see results/logs/gnuplot.stderr)"
    log "results: ${results#"$root"/}/results.md, results.csv, results.png"
}

main "$@"
