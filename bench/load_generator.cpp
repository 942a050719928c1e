// Load generator: drives one signalling server (or the nodes of a cluster)
// over loopback with one of the workloads and prints its figures as CSV rows
// on standard output (label,workload,case,metric,value,unit). Single thread,
// one event loop.

#include "bench/workloads.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/// The client side of TLS as a browser has it: TLS 1.3 suites offered in
/// Chrome's order, AES-128-GCM first (OpenSSL's own default puts AES-256-GCM
/// first). Every server under test takes the client's order, so each
/// negotiates what it would with a browser.
std::shared_ptr<boost::asio::ssl::context> browser_like_tls_client() {
    // tls_client allows any protocol version; the handshake workload raises the minimum later on
    // this same context.
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    // The list is in order of preference; OpenSSL returns 1 when it accepts it.
    if (SSL_CTX_set_ciphersuites(context->native_handle(),
                                 "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1)
        throw std::runtime_error("OpenSSL refused the TLS 1.3 suites");
    return context;
}

}  // namespace

// Parses the options, builds one Target and runs the chosen workload on a single-threaded
// io_context; exits with 2 when no port is given, 1 when the workload throws and 0 otherwise,
// besides CLI11's own exit codes for bad arguments.
int main(int argc, char** argv) {
    using namespace bench;

    std::string host = "127.0.0.1";
    unsigned short port = 0;
    std::vector<unsigned short> ports;
    std::vector<int> server_pids;
    std::string protocol_name = "signalling";
    std::string label = "server";
    unsigned time_limit = 300;
    bool tls = false;

    CLI::App app{"Load generator for WebRTC signalling servers"};
    app.add_option("--host", host, "Server address (numeric)");
    // Zero means not given; that is checked after parsing, since either this or --ports must
    // supply the port.
    auto* port_option = app.add_option("--port", port, "Server port");
    app.add_option("--ports", ports, "Ports of the nodes of a cluster, comma-separated (peers are spread over them)")
        ->delimiter(',')
        ->excludes(port_option);
    app.add_option("--protocol", protocol_name, "Protocol the server speaks")
        ->check(CLI::IsMember({"signalling", "peerjs"}));
    // Required; the first pid is the one used for single-process figures such as resident memory.
    app.add_option("--server-pid", server_pids,
                   "Process id of the server, for CPU time and memory (a comma-separated list for a cluster: "
                   "CPU time is summed, memory is the first one's)")
        ->delimiter(',')
        ->required();
    app.add_option("--label", label, "Server name in the output rows");
    app.add_option("--time-limit", time_limit, "Seconds after which the generator gives up");
    app.add_flag("--tls", tls, "Connect over TLS (wss), without checking the server's certificate");
    std::string case_suffix;
    app.add_option("--case-suffix", case_suffix, "Appended to every case name in the output (say \" tls=ecdsa\")");
    // Exactly one workload must be named, which the choice of workload below relies on.
    app.require_subcommand(1);

    // Each options struct keeps its own defaults for anything not given on the command line.
    ThroughputOptions throughput;
    auto* throughput_cmd = app.add_subcommand("throughput", "Relay throughput with a window of messages in flight");
    throughput_cmd->add_option("--pairs", throughput.pairs);
    throughput_cmd->add_option("--size", throughput.message_size, "Bytes per client message on the wire");
    throughput_cmd->add_option("--window", throughput.window);
    throughput_cmd->add_option("--warmup", throughput.warmup_seconds);
    throughput_cmd->add_option("--seconds", throughput.seconds);
    throughput_cmd->add_option("--redis-pid", throughput.redis_pid, "A cluster's redis-server, for its CPU time");

    RoundTripOptions round_trip;
    auto* round_trip_cmd = app.add_subcommand("round-trip", "Round-trip latency at a fixed rate");
    round_trip_cmd->add_option("--pairs", round_trip.pairs);
    round_trip_cmd->add_option("--rate", round_trip.rate, "Round trips per second over all pairs");
    round_trip_cmd->add_option("--size", round_trip.message_size);
    round_trip_cmd->add_option("--warmup", round_trip.warmup_seconds);
    round_trip_cmd->add_option("--seconds", round_trip.seconds);

    IdleMemoryOptions idle_memory;
    auto* idle_memory_cmd = app.add_subcommand("idle-memory", "Resident memory per idle registered peer");
    idle_memory_cmd->add_option("--peers", idle_memory.peers);
    idle_memory_cmd->add_option("--concurrency", idle_memory.concurrency);
    idle_memory_cmd->add_option("--settle", idle_memory.settle_seconds);

    RoomJoinOptions room_join;
    auto* room_join_cmd = app.add_subcommand("room-join", "Time until all room members are told of a join");
    room_join_cmd->add_option("--members", room_join.members);
    room_join_cmd->add_option("--rounds", room_join.rounds);

    HandshakeOptions handshake;
    auto* handshake_cmd = app.add_subcommand("handshake", "Connections opened per second (TLS handshake and upgrade)");
    handshake_cmd->add_option("--concurrency", handshake.concurrency, "Connections being opened at once");
    handshake_cmd->add_flag("--resume", handshake.resume,
                            "Resume the session of the previous connection (TLS 1.3 ticket)");
    handshake_cmd->add_option("--warmup", handshake.warmup_seconds);
    handshake_cmd->add_option("--seconds", handshake.seconds);

    RegistrationOptions registration;
    auto* registration_cmd = app.add_subcommand("registration", "Latency of registrations (HELLO until answered)");
    registration_cmd->add_option("--peers", registration.peers);
    registration_cmd->add_option("--concurrency", registration.concurrency);

    GhostOptions ghost;
    auto* ghost_cmd = app.add_subcommand(
        "ghost", "Kill the last node with SIGKILL and time until its peers are gone as seen through the first");
    ghost_cmd->add_option("--victim-pid", ghost.victim_pid)->required();
    ghost_cmd->add_option("--room-members", ghost.room_members, "Room members per node");
    ghost_cmd->add_option("--session-pairs", ghost.session_pairs);
    ghost_cmd->add_option("--idle-peers", ghost.idle_peers, "Idle peers on the killed node");

    // On a parse error or --help this returns from main with CLI11's exit code.
    CLI11_PARSE(app, argc, argv);
    // A single --port becomes a one-node cluster, so the rest of the code handles only the list.
    if (ports.empty()) {
        if (port == 0) {
            std::fprintf(stderr, "load_generator: --port or --ports is required\n");
            return 2;
        }
        ports.push_back(port);
    }

    // A server that stops answering must not hang the whole benchmark run.
    alarm(time_limit);

    // One thread runs the workload and all of its tasks, which the workloads rely on to share
    // plain counters and flags without locks.
    boost::asio::io_context context(1);
    // Throws for a host that is not a numeric address.
    const auto address = boost::asio::ip::make_address(host);
    std::vector<tcp::endpoint> nodes;
    // Nodes keep the order of --ports: the first is the main endpoint, and the ghost workload
    // kills the last.
    for (unsigned short p : ports) nodes.emplace_back(address, p);
    // Lives until main returns, so workloads that hold it by reference stay valid for the whole
    // run.
    const Target target{context.get_executor(),
                        nodes.front(),
                        protocol_name == "peerjs" ? ProtocolKind::peerjs : ProtocolKind::signalling,
                        server_pids.front(),
                        Report(label, case_suffix),
                        tls ? browser_like_tls_client() : nullptr,
                        nodes,
                        server_pids};

    // Calling a run_ function only builds its coroutine; nothing runs until co_spawn. Room-join is
    // the fallback because exactly one subcommand was given and it is the only one left unchecked.
    awaitable<void> workload = [&]() -> awaitable<void> {
        if (*throughput_cmd) return run_throughput(target, throughput);
        if (*round_trip_cmd) return run_round_trip(target, round_trip);
        if (*idle_memory_cmd) return run_idle_memory(target, idle_memory);
        if (*handshake_cmd) return run_handshake(target, handshake);
        if (*registration_cmd) return run_registration(target, registration);
        if (*ghost_cmd) return run_ghost(target, ghost);
        return run_room_join(target, room_join);
    }();

    int status = 0;
    // Called once the workload has ended; a normal end leaves status at 0.
    boost::asio::co_spawn(context, std::move(workload), [&](std::exception_ptr error) {
        if (!error) return;
        status = 1;
        // Tasks of the failed workload may still refer to its state: run none of them.
        context.stop();
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            // Names the server label and the subcommand, so a failure can be told apart among many
            // runs of a benchmark script.
            std::fprintf(stderr, "load_generator (%s, %s): %s\n", label.c_str(),
                         app.get_subcommands().front()->get_name().c_str(), e.what());
        }
    });
    // Returns once no work is left or as soon as stop() has been called.
    context.run();
    return status;
}
