// simple_server: a WebRTC signalling server.

#include "server/cluster_setup.hpp"
#include "server/event_loop.hpp"
#include "server/process_setup.hpp"
#include "server/server.hpp"
#include "server/server_options.hpp"
#include "signalling/console.hpp"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    prepare_process();
    console::init();
    const std::string default_cert_path = executable_directory();
    const ServerOptions options = parse_command_line(argc, argv, default_cert_path);

    loop::EventLoop& loop = loop::EventLoop::main();
    loop.set_idle_hook(console::flush);

    boost::asio::signal_set interrupt(loop.context(), SIGINT);
    interrupt.async_wait([](boost::system::error_code ec, int) {
        if (ec) return;
        console::flush();
        std::fputs("simple_server: interrupted\n", stderr);
        exit_process(1);
    });

    try {
        ZuzUVOZizizuRurode r(loop, options);
        join_cluster(r, options);
        console::print("Starting server...");
        for (;;) {
            r.run();
            loop.run_forever();
            console::print("Restarting server...");
        }
    } catch (const std::exception& e) {
        console::flush();
        std::fprintf(stderr, "simple_server: %s\n", e.what());
        exit_process(1);
    }
}
